#include "service/notify.hpp"

#include <systemd/sd-daemon.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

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

}  // namespace

Notifier::Notifier() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) watchdog_ = std::chrono::microseconds(usec);
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr) return;
  const std::size_t length = std::strlen(path);
  // A path, or an abstract name after "@"; anything else (or too long) is no address we know.
  if (length < 2 || length >= sizeof address_.sun_path || (path[0] != '/' && path[0] != '@')) {
    return;
  }
  address_.sun_family = AF_UNIX;
  std::memcpy(address_.sun_path, path, length);
  if (path[0] == '@') address_.sun_path[0] = '\0';
  address_length_ =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (path[0] == '/' ? 1 : 0));
  fd_ = UniqueFd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
}

bool Notifier::send(const std::string& message) {
  if (!fd_) return true;  // nobody to tell
  const ssize_t n = sendto(fd_.get(), message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                           reinterpret_cast<const sockaddr*>(&address_), address_length_);
  return n == static_cast<ssize_t>(message.size());
}

void Notifier::state(std::string message) {
  if (!pending_.empty()) dropped_.fetch_add(1, std::memory_order_relaxed);
  pending_.clear();
  if (!send(message)) pending_ = std::move(message);
}

void Notifier::ready(std::string_view status) { state("READY=1\nSTATUS=" + status_line(status)); }

void Notifier::stopping(std::string_view status) {
  state("STOPPING=1\nSTATUS=" + status_line(status));
}

void Notifier::alive() {
  if (watchdog_ && !send("WATCHDOG=1")) dropped_.fetch_add(1, std::memory_order_relaxed);
}

void Notifier::resend() {
  if (!pending_.empty() && send(pending_)) pending_.clear();
}

}  // namespace orvane::service
