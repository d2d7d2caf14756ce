#pragma once

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>

#include "batching/batching_loop.hpp"
#include "common/channel.hpp"
#include "common/error.hpp"
#include "event/ebpf_event.hpp"

// The orderly stop: once begun, the batching loop returns, and what is left in the channel and
// the forwarder's buffer goes out through the normal flush path until every reader has ended
// and the channel is empty, or until the deadline, when what is still undelivered is abandoned
// and counted: in flight, in the buffer, in the channel and what the readers still bring.
namespace orvane::batching {

// What the stop needs of the forwarder beyond the batching loop's: how many events have ended,
// delivered or failed, and a way to give up at the deadline (ending what is in flight and
// dropping what is pending, returning how many events that was).
template <typename F>
concept Stoppable = Flusher<F> && requires(F f) {
  { f.ended().delivered } -> std::convertible_to<std::uint64_t>;
  { f.ended().failed } -> std::convertible_to<std::uint64_t>;
  { f.abandon() } -> std::convertible_to<std::size_t>;
};

// Every event pending when the stop began ends in exactly one of these.
struct StopTally {
  std::uint64_t delivered = 0;  // answered with a readable 2xx answer during the stop
  std::uint64_t failed = 0;     // whose request failed during the stop
  std::uint64_t abandoned = 0;  // still undelivered at the deadline
};

namespace detail {

// Waits for the requests still in flight, for a forwarder that can have some after its flush.
template <typename F>
asio::awaitable<void> idle_of(F& forwarder) {
  if constexpr (requires {
                  { forwarder.idle() } -> std::same_as<asio::awaitable<void>>;
                }) {
    co_await forwarder.idle();
  }
}

}  // namespace detail

template <Stoppable F>
class Stop {
 public:
  // Past the deadline, how long the readers get to hand over what their rings still hold. They
  // need milliseconds; this only keeps a reader that never ends from holding the process.
  static constexpr Clock::duration kReaderGrace = std::chrono::seconds(1);

  // `executor`: the single-threaded context that runs the batching loop and the forwarder.
  Stop(const asio::any_io_executor& executor, F& forwarder,
       channel::Receiver<event::EbpfEvent>& events, Clock::duration timeout,
       Clock::duration reader_grace = kReaderGrace)
      : deadline_timer_(executor),
        forwarder_(forwarder),
        events_(events),
        timeout_(timeout),
        reader_grace_(reader_grace) {}
  Stop(const Stop&) = delete;
  Stop& operator=(const Stop&) = delete;

  // Begins the stop: the deadline starts now and the batching loop is woken to return. Only the
  // first call begins it; it returns whether this one did.
  bool begin() {
    if (begun_) return false;
    begun_ = true;
    const auto ended = forwarder_.ended();
    delivered_at_begin_ = ended.delivered;
    failed_at_begin_ = ended.failed;
    deadline_ = deadline_after(Clock::now(), timeout_);
    deadline_timer_.expires_at(deadline_);
    deadline_timer_.async_wait([alive = std::weak_ptr<Stop*>(self_)](const asio::error_code& ec) {
      const auto self = alive.lock();
      if (self && !ec) (*self)->expire();
    });
    events_.notify();
    return true;
  }

  bool begun() const { return begun_; }
  // Set once the stop has begun: the batching loop returns when it sees it.
  const bool& requested() const { return begun_; }
  // Events abandoned so far. Safe from any thread, for whoever reports it.
  std::uint64_t abandoned() const { return abandoned_.load(std::memory_order_relaxed); }

  // After the batching loop has returned: delivers the rest in batches of at most `batch_size`,
  // then waits for the requests in flight, all by the deadline. Fails only as a flush fails.
  asio::awaitable<Result<StopTally>> finish(std::size_t batch_size) {
    const std::size_t batch = std::max<std::size_t>(batch_size, 1);
    for (;;) {
      if (Clock::now() >= deadline_) expire();
      if (expired_) break;
      take_ready(events_, forwarder_, batch);
      // A batch is full, or nothing more is there for now: send what there is.
      const std::size_t pending = forwarder_.pending();
      if (pending > 0 && (pending >= batch || !events_.ready())) {
        if (Status flushed = co_await forwarder_.flush(); !flushed) {
          deadline_timer_.cancel();
          co_return std::move(flushed).error();
        }
        continue;
      }
      if (events_.closed()) break;  // every reader has ended and the channel is empty
      co_await events_.async_wait(asio::use_awaitable);
    }
    co_await detail::idle_of(forwarder_);
    if (Clock::now() >= deadline_) expire();
    deadline_timer_.cancel();
    if (expired_) co_await abandon_what_readers_bring();

    const auto ended = forwarder_.ended();
    StopTally tally;
    tally.delivered = ended.delivered - delivered_at_begin_;
    tally.failed = ended.failed - failed_at_begin_;
    tally.abandoned = abandoned();
    co_return tally;
  }

 private:
  // The deadline has passed: whatever is in flight or pending is dropped, and a waiting stop
  // looks again.
  void expire() {
    if (expired_) return;
    expired_ = true;
    add_abandoned(forwarder_.abandon());
    events_.notify();
  }

  void add_abandoned(std::uint64_t n) { abandoned_.fetch_add(n, std::memory_order_relaxed); }

  // Counts what is queued and what the readers still take from their rings, until the last
  // reader has ended or its grace has passed.
  asio::awaitable<void> abandon_what_readers_bring() {
    deadline_timer_.expires_at(deadline_after(Clock::now(), reader_grace_));
    deadline_timer_.async_wait([alive = std::weak_ptr<Stop*>(self_)](const asio::error_code& ec) {
      const auto self = alive.lock();
      if (!self || ec) return;
      (*self)->grace_over_ = true;
      (*self)->events_.notify();
    });
    for (;;) {
      while (events_.try_receive()) add_abandoned(1);
      if (events_.closed() || grace_over_) break;
      co_await events_.async_wait(asio::use_awaitable);
    }
    deadline_timer_.cancel();
  }

  asio::steady_timer deadline_timer_;
  F& forwarder_;
  channel::Receiver<event::EbpfEvent>& events_;
  Clock::duration timeout_;
  Clock::duration reader_grace_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool begun_ = false;
  bool expired_ = false;
  bool grace_over_ = false;
  std::uint64_t delivered_at_begin_ = 0;
  std::uint64_t failed_at_begin_ = 0;
  std::atomic<std::uint64_t> abandoned_{0};
  // Timer handlers that run after the stop is gone find it gone.
  std::shared_ptr<Stop*> self_ = std::make_shared<Stop*>(this);
};

}  // namespace orvane::batching
