#include "service/notify.hpp"

#include <systemd/sd-daemon.h>

#include <string>

namespace orvane::service {
namespace {

// A status is one line of text for `systemctl status`: no line breaks, which would end it.
std::string status_line(std::string_view status) {
  std::string line(status);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

void notify(const std::string& message) {
  // The result is not acted on: without a manager listening there is nobody to tell.
  (void)sd_notify(0, message.c_str());
}

}  // namespace

Notifier Notifier::from_environment() {
  Notifier n;
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) n.watchdog_ = std::chrono::microseconds(usec);
  return n;
}

void Notifier::ready(std::string_view status) const {
  notify("READY=1\nSTATUS=" + status_line(status));
}

void Notifier::stopping(std::string_view status) const {
  notify("STOPPING=1\nSTATUS=" + status_line(status));
}

void Notifier::alive() const {
  if (watchdog_) notify("WATCHDOG=1");
}

}  // namespace orvane::service
