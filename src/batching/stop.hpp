#pragma once

#include <algorithm>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>

#include "batching/batching_loop.hpp"
#include "batching/stop_ledger.hpp"
#include "common/channel.hpp"
#include "common/error.hpp"
#include "common/weak_self.hpp"
#include "event/ebpf_event.hpp"

// The orderly stop: once begun, the batching loop returns, and what is left in the channel and
// the forwarder's buffer goes out through the normal flush path until every reader has ended
// and the channel is empty, or until the deadline, when what is still undelivered is abandoned
// and counted: in flight, in the buffer, in the channel and what the readers still bring. Its
// figures are its ledger's.
namespace orvane::batching {

// What the stop needs of the forwarder beyond the batching loop's: a way to give up at the
// deadline (ending what is in flight and dropping what is pending, returning how many events
// that was).
template <typename F>
concept Stoppable = Flusher<F> && requires(F f) {
  { f.abandon() } -> std::convertible_to<std::size_t>;
};

// Reads the running totals of capture and of the forwarder, for the ledger.
using ReadTotals = std::function<StopReading()>;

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
  // `read_totals` is read as the stop begins and as it ends.
  Stop(const asio::any_io_executor& executor, F& forwarder,
       channel::Receiver<event::EbpfEvent>& events, Clock::duration timeout, ReadTotals read_totals,
       Clock::duration reader_grace = kReaderGrace)
      : deadline_timer_(executor),
        forwarder_(forwarder),
        events_(events),
        timeout_(timeout),
        read_totals_(std::move(read_totals)),
        reader_grace_(reader_grace) {}
  Stop(const Stop&) = delete;
  Stop& operator=(const Stop&) = delete;

  // Begins the stop: the ledger opens, the deadline runs from `since` and the batching loop is
  // woken to return. Only the first call begins it; it returns whether this one did.
  bool begin(Clock::time_point since = Clock::now()) {
    if (begun_) return false;
    begun_ = true;
    ledger_.open(read_totals_());
    deadline_ = deadline_after(since, timeout_);
    deadline_timer_.expires_at(deadline_);
    deadline_timer_.async_wait([weak = weak_self_.get()](const asio::error_code& ec) {
      const auto self = weak.lock();
      if (self && !ec) self->expire();
    });
    events_.notify();
    return true;
  }

  bool begun() const { return begun_; }
  // Set once the stop has begun: the batching loop returns when it sees it.
  const bool& requested() const { return begun_; }
  // The stop's figures; abandoned() is safe from any thread while the stop runs.
  StopLedger& ledger() { return ledger_; }
  const StopLedger& ledger() const { return ledger_; }

  // After the batching loop has returned: delivers the rest in batches of at most `batch_size`,
  // then waits for the requests in flight, all by the deadline, and closes the ledger. Fails only
  // as a flush fails.
  asio::awaitable<Status> finish(std::size_t batch_size) {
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
    ledger_.close(read_totals_());
    co_return Status{};
  }

 private:
  // The deadline has passed: whatever is in flight or pending is dropped, and a waiting stop
  // looks again.
  void expire() {
    if (expired_) return;
    expired_ = true;
    ledger_.add_abandoned(forwarder_.abandon());
    events_.notify();
  }

  // Counts what is queued and what the readers still take from their rings, until the last
  // reader has ended or its grace has passed.
  asio::awaitable<void> abandon_what_readers_bring() {
    deadline_timer_.expires_at(deadline_after(Clock::now(), reader_grace_));
    deadline_timer_.async_wait([weak = weak_self_.get()](const asio::error_code& ec) {
      const auto self = weak.lock();
      if (!self || ec) return;
      self->grace_over_ = true;
      self->events_.notify();
    });
    for (;;) {
      while (events_.try_receive()) ledger_.add_abandoned(1);
      if (events_.closed() || grace_over_) break;
      co_await events_.async_wait(asio::use_awaitable);
    }
    deadline_timer_.cancel();
  }

  asio::steady_timer deadline_timer_;
  F& forwarder_;
  channel::Receiver<event::EbpfEvent>& events_;
  Clock::duration timeout_;
  ReadTotals read_totals_;
  Clock::duration reader_grace_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool begun_ = false;
  bool expired_ = false;
  bool grace_over_ = false;
  StopLedger ledger_;
  // Timer handlers that run after the stop is gone find it gone.
  WeakSelf<Stop> weak_self_{this};
};

}  // namespace orvane::batching
