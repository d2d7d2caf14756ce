#pragma once

#include <chrono>
#include <optional>
#include <string_view>

// What the sensor tells its service manager (systemd, Type=notify) through sd_notify: when it is
// ready, when it stops, a short status, and that it is alive. Without NOTIFY_SOCKET in the
// environment every call does nothing.
namespace orvane::service {

class Notifier {
 public:
  // Reads NOTIFY_SOCKET and WATCHDOG_USEC (with WATCHDOG_PID, when set, naming this process).
  static Notifier from_environment();

  // Capture runs: READY=1 with a status.
  void ready(std::string_view status) const;
  // A stop has begun: STOPPING=1 with a status.
  void stopping(std::string_view status) const;
  // WATCHDOG=1, when the manager watches for it.
  void alive() const;

  // How often the manager wants WATCHDOG=1 at least; nothing when it does not watch.
  std::optional<std::chrono::microseconds> watchdog() const { return watchdog_; }

 private:
  std::optional<std::chrono::microseconds> watchdog_;
};

}  // namespace orvane::service
