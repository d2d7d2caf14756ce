#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <random>

#include "capture/event.hpp"
#include "common/channel.hpp"
#include "common/error.hpp"

// The batching loop: takes events from the channel into the forwarder's buffer and decides when
// to flush, by count, by elapsed time, and after a quiet interval.
namespace orvane::batching {

using Clock = std::chrono::steady_clock;

// What the loop needs of the forwarder: its pending buffer and a flush that empties it.
template <typename F>
concept Flusher = requires(F f, capture::EbpfEvent e) {
  f.buffer.push_back(std::move(e));
  { f.buffer.size() } -> std::convertible_to<std::size_t>;
  { f.flush() } -> std::same_as<Status>;
};

// The interval as a duration, exact in nanoseconds; an interval too long to represent (over
// about 292 years) saturates, which no process lives to see.
constexpr Clock::duration flush_interval_from_ms(std::uint64_t ms) {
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

// Runs until a flush fails, and returns that flush's error (it never returns success).
template <Flusher F>
asio::awaitable<Status> run_batching_loop(F& forwarder,
                                          channel::Receiver<capture::EbpfEvent>& events,
                                          std::size_t batch_size, Clock::duration flush_interval,
                                          Clock::time_point last_flush) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // An interval of zero flushes every event on arrival, so the buffer is empty whenever the
  // loop waits: a timer would only flush nothing, over and over. A saturated one never fires.
  const bool use_timer =
      flush_interval > Clock::duration::zero() && flush_interval != Clock::duration::max();
  std::minstd_rand coin(std::random_device{}());

  for (;;) {
    const Clock::time_point deadline =
        use_timer ? Clock::now() + flush_interval : Clock::time_point::max();
    if (deadline != Clock::time_point::max()) {
      timer.expires_at(deadline);
      timer.async_wait([notify = events.notifier()](const asio::error_code& ec) {
        if (!ec) notify();
      });
    }

    std::optional<capture::EbpfEvent> event;
    bool timer_due = false;
    for (;;) {
      if (Clock::now() >= deadline) {
        // Both ready: either may go first, with equal chance. The event not taken stays queued.
        if (events.ready() && (coin() & 1)) event = events.try_receive();
        timer_due = !event;
        break;
      }
      if ((event = events.try_receive())) break;
      if (events.closed()) {
        // Only the timer is left to wait for this pass.
        asio::steady_timer park(timer.get_executor(), deadline);
        co_await park.async_wait(asio::use_awaitable);
        continue;
      }
      co_await events.async_wait(asio::use_awaitable);
    }
    timer.cancel();

    bool flush_now = timer_due;
    if (event) {
      forwarder.buffer.push_back(std::move(*event));
      const auto elapsed = std::max(Clock::now() - last_flush, Clock::duration::zero());
      flush_now = forwarder.buffer.size() >= batch_size || elapsed >= flush_interval;
    }
    if (flush_now) {
      Status flushed = forwarder.flush();
      if (!flushed) co_return flushed;
      last_flush = Clock::now();
    }
  }
}

}  // namespace orvane::batching
