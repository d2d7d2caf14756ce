#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

namespace orvane {

// Whether the sensor is alive and ready, as the health endpoints tell it: the main context beats
// while its loop turns and says when capture runs; any thread reads.
class Health {
 public:
  using Clock = std::chrono::steady_clock;
  // Without a beat for this long, the main loop counts as stuck.
  static constexpr std::chrono::seconds kStale{3};

  Health() { beat(); }

  void beat(Clock::time_point now = Clock::now()) {
    last_beat_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  bool live(Clock::time_point now = Clock::now()) const {
    const Clock::time_point last{Clock::duration(last_beat_.load(std::memory_order_relaxed))};
    return now - last < kStale;
  }

  // Ready from the moment capture runs until a stop begins.
  void set_ready(bool ready) { ready_.store(ready, std::memory_order_relaxed); }
  bool ready() const { return ready_.load(std::memory_order_relaxed); }

  // A line for the readiness answer's body beside its status: what the operator should know
  // (the collector could not be reached at start-up); empty when nothing. `at()` is when it was
  // set, so that what happened since can be told apart from it.
  struct Note {
    std::string text;
    Clock::time_point at;
  };
  void set_note(std::string note, Clock::time_point at = Clock::now()) {
    const std::scoped_lock lock(mutex_);
    note_ = {std::move(note), at};
  }
  Note note() const {
    const std::scoped_lock lock(mutex_);
    return note_;
  }

 private:
  std::atomic<Clock::rep> last_beat_{0};
  std::atomic<bool> ready_{false};
  mutable std::mutex mutex_;
  Note note_;
};

}  // namespace orvane
