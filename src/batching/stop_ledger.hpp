#pragma once

#include <atomic>
#include <cstdint>

// The figures of an orderly stop, built in one place. Every record taken from capture before
// the stop began has, by then, made no event (undecodable), ended (delivered or failed), or is
// pending; every pending one ends during the stop in exactly one of delivered, failed (its
// request failed, or it made no event) and abandoned:
//
//   pending() == delivered() + failed() + abandoned()
//
// exactly when `taken` comes from the probe's own tallies and nothing reaches the probe after
// the stop began. Lost records are those the kernel refused over the whole run: never taken, so
// in no other figure.
namespace orvane::batching {

// The running totals the stop reads, at its beginning and at its end.
struct StopReading {
  std::uint64_t taken = 0;        // records the probe emitted; without its tallies, records read
  std::uint64_t undecodable = 0;  // records read that made no event
  std::uint64_t delivered = 0;    // events answered with a readable 2xx answer
  std::uint64_t failed = 0;       // events whose request failed
};

class StopLedger {
 public:
  StopLedger() = default;
  StopLedger(const StopLedger&) = delete;
  StopLedger& operator=(const StopLedger&) = delete;

  // The stop begins.
  void open(const StopReading& at_begin) { begin_ = end_ = at_begin; }
  // The deadline dropped `n` undelivered events.
  void add_abandoned(std::uint64_t n) { abandoned_.fetch_add(n, std::memory_order_relaxed); }
  // The stop has delivered or abandoned what it will.
  void close(const StopReading& at_end) { end_ = at_end; }
  // What the kernel refused over the whole run.
  void set_lost(std::uint64_t lost) { lost_ = lost; }

  // Taken and not yet settled when the stop began. Records still in the kernel rings count only
  // when `taken` is the probe's figure.
  std::uint64_t pending() const {
    const std::uint64_t settled = begin_.undecodable + begin_.delivered + begin_.failed;
    return begin_.taken > settled ? begin_.taken - settled : 0;
  }
  std::uint64_t delivered() const { return end_.delivered - begin_.delivered; }
  // A record that made no event during the stop failed there.
  std::uint64_t failed() const {
    return (end_.failed - begin_.failed) + (end_.undecodable - begin_.undecodable);
  }
  // Safe from any thread, for whoever reports it while the stop runs.
  std::uint64_t abandoned() const { return abandoned_.load(std::memory_order_relaxed); }
  std::uint64_t lost() const { return lost_; }

 private:
  StopReading begin_;
  StopReading end_;
  std::atomic<std::uint64_t> abandoned_{0};
  std::uint64_t lost_ = 0;
};

}  // namespace orvane::batching
