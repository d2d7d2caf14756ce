#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>

#include "common/health.hpp"
#include "common/weak_self.hpp"
#include "service/notify.hpp"

namespace orvane::service {

// A timer on the main context that beats for the health endpoint and pings the watchdog: both
// stop when the main context stops turning, which is what they are meant to tell. Stopped when
// destroyed.
class Heartbeat {
 public:
  // At most this long between beats.
  static constexpr std::chrono::milliseconds kPeriod{500};

  Heartbeat(const asio::any_io_executor& main, Health& health, Notifier& notifier);
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // The time between beats: kPeriod, or a quarter of the watchdog's time when that is shorter.
  std::chrono::milliseconds period() const { return period_; }

 private:
  void tick();

  Health& health_;
  Notifier& notifier_;
  std::chrono::milliseconds period_;
  // A ping every this many beats: four in each watchdog time, where systemd asks for two.
  unsigned beats_per_ping_ = 1;
  unsigned beats_ = 0;
  asio::steady_timer timer_;
  WeakSelf<Heartbeat> weak_self_{this};  // for the timer's handler
};

}  // namespace orvane::service
