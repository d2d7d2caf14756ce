#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>

#include "common/channel.hpp"
#include "common/error.hpp"
#include "event/ebpf_event.hpp"

// The batching loop: takes events from the channel into the forwarder's buffer and decides when
// to flush, by count, by elapsed time, and after a quiet interval.
namespace orvane::batching {

using Clock = std::chrono::steady_clock;

// What the loop needs of the forwarder: a way to hand it an event, how many it holds for the
// next flush, and a flush that sends them. The loop takes no event while a flush is pending.
template <typename F>
concept Flusher = requires(F f, event::EbpfEvent e) {
  f.add(std::move(e));
  { f.pending() } -> std::convertible_to<std::size_t>;
  { f.flush() } -> std::same_as<asio::awaitable<Status>>;
};

// Hands the forwarder the events queued right now, until it holds `up_to`; how many it took.
template <Flusher F>
std::size_t take_ready(channel::Receiver<event::EbpfEvent>& events, F& forwarder,
                       std::size_t up_to) {
  std::size_t taken = 0;
  while (forwarder.pending() < up_to) {
    auto event = events.try_receive();
    if (!event) break;
    forwarder.add(std::move(*event));
    ++taken;
  }
  return taken;
}

// A millisecond option as a duration, exact in nanoseconds; one too long to represent (over
// about 292 years) saturates, which no process lives to see.
constexpr Clock::duration duration_from_ms(std::uint64_t ms) {
  constexpr auto kMax = std::numeric_limits<Clock::rep>::max();
  constexpr std::uint64_t kMaxMs = static_cast<std::uint64_t>(kMax) / 1'000'000;
  if (ms > kMaxMs) return Clock::duration::max();
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(ms) * 1'000'000));
}

// `now` plus `interval`, saturating instead of overflowing the clock's range.
constexpr Clock::time_point deadline_after(Clock::time_point now, Clock::duration interval) {
  return interval >= Clock::time_point::max() - now ? Clock::time_point::max() : now + interval;
}

// Decides which goes first when an event and the pass timer are both ready: true takes the
// event. Fair by default; a test injects its own.
struct FairCoin {
  std::minstd_rand engine{std::random_device{}()};
  bool operator()() { return (engine() & 1) != 0; }
};

namespace detail {

// The pass timer. A pass only moves its deadline: one wait stays armed and, when it ends before
// a deadline that has moved on since, arms itself again. Cancelling and restarting the wait in
// every pass would leave one finished wait queued per event while events flow (the loop does
// not yield between them), and each of those is a heap allocation.
template <typename Notify>
class PassTimer : public std::enable_shared_from_this<PassTimer<Notify>> {
 public:
  PassTimer(const asio::any_io_executor& executor, Notify notify)
      : timer_(executor), notify_(std::move(notify)) {}

  // Due at `deadline`, which replaces the previous pass's: `notify` runs once it has passed.
  void restart(Clock::time_point deadline) {
    deadline_ = deadline;
    if (!armed_) arm();
  }

 private:
  void arm() {
    armed_ = true;
    timer_.expires_at(deadline_);
    // The loop may end with a wait queued: the wait then finds the timer gone and does nothing.
    timer_.async_wait([weak = this->weak_from_this()](const asio::error_code& ec) {
      const auto self = weak.lock();
      if (!self) return;
      self->armed_ = false;
      if (ec) return;
      if (Clock::now() >= self->deadline_) {
        self->notify_();
      } else {
        self->arm();
      }
    });
  }

  asio::steady_timer timer_;
  Notify notify_;
  Clock::time_point deadline_{};
  bool armed_ = false;
};

}  // namespace detail

// Runs until a flush fails, and returns that flush's error, or until `stop` (when given) is
// set, and returns success, leaving the rest to the stop. Whoever sets `stop` wakes the loop
// through the channel's notify().
template <Flusher F, typename Coin = FairCoin>
asio::awaitable<Status> run_batching_loop(F& forwarder, channel::Receiver<event::EbpfEvent>& events,
                                          std::size_t batch_size, Clock::duration flush_interval,
                                          Clock::time_point last_flush, const bool* stop = nullptr,
                                          Coin coin = {}) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // An interval of zero flushes every event on arrival, so the buffer is empty whenever the
  // loop waits: a timer would only flush nothing, over and over. A saturated one never fires.
  const bool use_timer =
      flush_interval > Clock::duration::zero() && flush_interval != Clock::duration::max();
  auto timer =
      std::make_shared<detail::PassTimer<decltype(events.notifier())>>(executor, events.notifier());

  for (;;) {
    const Clock::time_point deadline =
        use_timer ? deadline_after(Clock::now(), flush_interval) : Clock::time_point::max();
    if (deadline != Clock::time_point::max()) timer->restart(deadline);

    std::optional<event::EbpfEvent> event;
    bool timer_due = false;
    for (;;) {
      if (stop != nullptr && *stop) co_return Status{};
      if (Clock::now() >= deadline) {
        // Both ready: either may go first, with equal chance. The event not taken stays queued.
        if (events.ready() && coin()) event = events.try_receive();
        timer_due = !event;
        break;
      }
      if ((event = events.try_receive())) break;
      if (events.closed()) {
        // Only the timer is left to wait for this pass.
        asio::steady_timer park(executor, deadline);
        co_await park.async_wait(asio::use_awaitable);
        continue;
      }
      co_await events.async_wait(asio::use_awaitable);
    }

    bool flush_now = timer_due;
    if (event) {
      forwarder.add(std::move(*event));
      const auto elapsed = std::max(Clock::now() - last_flush, Clock::duration::zero());
      flush_now = forwarder.pending() >= batch_size || elapsed >= flush_interval;
    }
    if (flush_now) {
      Status flushed = co_await forwarder.flush();
      if (!flushed) co_return flushed;
      last_flush = Clock::now();
    }
  }
}

}  // namespace orvane::batching
