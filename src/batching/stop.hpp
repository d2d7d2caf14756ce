#pragma once

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <concepts>
#include <cstdint>

#include "batching/batching_loop.hpp"
#include "common/channel.hpp"
#include "common/error.hpp"
#include "event/ebpf_event.hpp"

// The orderly stop: once begun, the batching loop returns, and what is left in the channel and
// the forwarder's buffer goes out through the normal flush path until every reader has ended
// and the channel is empty, or until the deadline, when what is still undelivered is abandoned.
namespace orvane::batching {

// What the stop needs of the forwarder beyond the batching loop's: how many events got an
// answer so far, and a way to give up at the deadline (ending what is in flight, returning how
// many events that dropped, not counting `buffer`).
template <typename F>
concept Stoppable = requires(F f) {
  { f.answered() } -> std::convertible_to<std::uint64_t>;
  { f.abandon() } -> std::convertible_to<std::size_t>;
  { f.buffer.size() } -> std::convertible_to<std::size_t>;
};

struct StopTally {
  std::uint64_t delivered = 0;  // events answered between the start of the stop and its end
  std::uint64_t abandoned = 0;  // events still undelivered at the deadline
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
  // `executor`: the single-threaded context that runs the batching loop and the forwarder.
  Stop(const asio::any_io_executor& executor, F& forwarder,
       channel::Receiver<event::EbpfEvent>& events, Clock::duration timeout)
      : deadline_timer_(executor), forwarder_(forwarder), events_(events), timeout_(timeout) {}
  Stop(const Stop&) = delete;
  Stop& operator=(const Stop&) = delete;

  // Begins the stop: the deadline starts now and the batching loop is woken to return. Only the
  // first call begins it; it returns whether this one did.
  bool begin() {
    if (begun_) return false;
    begun_ = true;
    answered_at_begin_ = forwarder_.answered();
    deadline_ = deadline_after(Clock::now(), timeout_);
    deadline_timer_.expires_at(deadline_);
    deadline_timer_.async_wait([this](const asio::error_code& ec) {
      if (!ec) expire();
    });
    events_.notify();
    return true;
  }

  bool begun() const { return begun_; }
  // Set once the stop has begun: the batching loop returns when it sees it.
  const bool& requested() const { return begun_; }

  // After the batching loop has returned: delivers the rest in batches of at most `batch_size`,
  // then waits for the requests in flight, all by the deadline. Fails only as a flush fails.
  asio::awaitable<Result<StopTally>> finish(std::size_t batch_size) {
    const std::size_t batch = std::max<std::size_t>(batch_size, 1);
    for (;;) {
      if (Clock::now() >= deadline_) expire();
      if (expired_) break;
      while (forwarder_.buffer.size() < batch) {
        auto event = events_.try_receive();
        if (!event) break;
        forwarder_.buffer.push_back(std::move(*event));
      }
      // A batch is full, or nothing more is there for now: send what there is.
      if (!forwarder_.buffer.empty() && (forwarder_.buffer.size() >= batch || !events_.ready())) {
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

    StopTally tally;
    tally.delivered = forwarder_.answered() - answered_at_begin_;
    if (expired_) {
      tally.abandoned = abandoned_in_flight_ + forwarder_.buffer.size();
      forwarder_.buffer.clear();
      while (events_.try_receive()) ++tally.abandoned;
    }
    co_return tally;
  }

 private:
  // The deadline has passed: whatever is in flight is dropped, and a waiting stop looks again.
  void expire() {
    if (expired_) return;
    expired_ = true;
    abandoned_in_flight_ += forwarder_.abandon();
    events_.notify();
  }

  asio::steady_timer deadline_timer_;
  F& forwarder_;
  channel::Receiver<event::EbpfEvent>& events_;
  Clock::duration timeout_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool begun_ = false;
  bool expired_ = false;
  std::uint64_t answered_at_begin_ = 0;
  std::uint64_t abandoned_in_flight_ = 0;
};

}  // namespace orvane::batching
