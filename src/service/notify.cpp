#include "service/notify.hpp"

#include <systemd/sd-daemon.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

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

bool Notifier::send(const std::string& message, int fd) {
  if (!fd_) return true;  // nobody to tell
  iovec data{const_cast<char*>(message.data()), message.size()};
  msghdr msg{};
  msg.msg_name = &address_;
  msg.msg_namelen = address_length_;
  msg.msg_iov = &data;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&msg);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  const ssize_t n = sendmsg(fd_.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  return n == static_cast<ssize_t>(message.size());
}

bool Notifier::send_patiently(const std::string& message, int fd) {
  // A second at most, in short steps: the manager reads its socket between its other work.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (send(message, fd)) return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool Notifier::store(std::string_view name, int fd) {
  // FDPOLL=0: the manager must not watch these descriptors for hang-ups; a BPF object has none.
  return send_patiently("FDSTORE=1\nFDNAME=" + std::string(name) + "\nFDPOLL=0", fd);
}

bool Notifier::unstore(std::string_view name) {
  return send_patiently("FDSTOREREMOVE=1\nFDNAME=" + std::string(name));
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
