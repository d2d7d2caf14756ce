#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.hpp"

// What the sensor tells its service manager (systemd, Type=notify) through its notify socket:
// when it is ready, when it stops, a short status, and that it is alive. Without NOTIFY_SOCKET in
// the environment every call does nothing. A send never waits: a manager that stops reading must
// not stop the sensor (a full socket would block a plain sd_notify, and with it the main loop).
namespace orvane::service {

class Notifier {
 public:
  // Reads NOTIFY_SOCKET ("/path" or "@abstract") and WATCHDOG_USEC (with WATCHDOG_PID, when set,
  // naming this process).
  static Notifier from_environment() { return Notifier(); }

  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Capture runs: READY=1 with a status.
  void ready(std::string_view status);
  // A stop has begun: STOPPING=1 with a status.
  void stopping(std::string_view status);
  // WATCHDOG=1, when the manager watches for it. A ping that finds no room is dropped: the next
  // one says the same.
  void alive();
  // Sends again the last state message (ready, stopping) that found no room, if any; a state
  // message that a newer one replaces before it went out is dropped.
  void resend();

  // The manager's file descriptor store (FileDescriptorStoreMax=): keeps `fd` under `name` for
  // the next start of the service (FDSTORE=1), or lets go of what it keeps under `name`
  // (FDSTOREREMOVE=1). Unlike the other messages these wait a moment for room: a descriptor that
  // does not reach the store is lost to the next start. False when the message was not sent.
  bool store(std::string_view name, int fd);
  bool unstore(std::string_view name);
  // Whether there is a manager to tell.
  bool connected() const { return static_cast<bool>(fd_); }

  // How often the manager wants WATCHDOG=1 at least; nothing when it does not watch.
  std::optional<std::chrono::microseconds> watchdog() const { return watchdog_; }
  // Messages given up because the socket had no room; any thread.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  Notifier();
  bool send(const std::string& message, int fd = -1);
  bool send_patiently(const std::string& message, int fd = -1);
  void state(std::string message);

  UniqueFd fd_;
  sockaddr_un address_{};
  socklen_t address_length_ = 0;
  std::optional<std::chrono::microseconds> watchdog_;
  std::string pending_;  // a state message still to send; empty when none
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace orvane::service
