/*
 * Plays the receiving side of a service's notify socket. pump drains the waiting datagrams, keeps
 * their text and applies their store requests to `stored_`; env, fds and names then describe that
 * store for the next start. All three walk `stored_` in the same order, so the name at a position
 * in LISTEN_FDNAMES belongs to the descriptor at that position in fds.
 */
#include "support/supervisor.hpp"

#include <linux/kcmp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace orvane::test {
namespace {

// Whether two descriptors of this process are the same open file: the kernel objects behind
// BPF descriptors all share one inode, so only the kernel can tell.
bool same_file(int a, int b) {
  // kcmp returns 0 only for the same open file; its ordering results and its error -1 all count as
  // different.
  const pid_t self = getpid();
  return syscall(SYS_kcmp, self, self, KCMP_FILE, a, b) == 0;
}

// The value of `key=` in a notify message's lines; empty when absent.
std::string value_of(const std::string& message, const std::string& key) {
  std::size_t at = 0;
  while (at < message.size()) {
    // The last line has no newline, so min turns npos into the message's end. The "=" added to the
    // key keeps FDSTORE from matching "FDSTOREREMOVE=1".
    const std::size_t end = std::min(message.find('\n', at), message.size());
    const std::string_view line(message.data() + at, end - at);
    if (line.starts_with(key + "=")) return std::string(line.substr(key.size() + 1));
    at = end + 1;
  }
  return {};
}

}  // namespace

Supervisor::Supervisor(std::string path) : path_(std::move(path)) {
  socket_ = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path's terminating zero must fit in sun_path too, hence >= and the size() + 1 copied
  // below.
  if (!socket_ || path_.size() >= sizeof address.sun_path) {
    throw std::runtime_error("cannot make the notify socket");
  }
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot bind the notify socket at " + path_);
  }
  // As systemd does: credentials let it refuse a sender that is not the service.
  const int one = 1;
  ::setsockopt(socket_.get(), SOL_SOCKET, SO_PASSCRED, &one, sizeof one);
}

Env Supervisor::env() const {
  Env env{{"NOTIFY_SOCKET", path_}};
  if (!stored_.empty()) {
    std::string names;
    for (const Stored& s : stored_) names += (names.empty() ? "" : ":") + s.name;
    env["LISTEN_FDNAMES"] = names;
  }
  return env;
}

std::vector<int> Supervisor::fds() const {
  std::vector<int> fds;
  for (const Stored& s : stored_) fds.push_back(s.fd.get());
  return fds;
}

std::vector<std::string> Supervisor::names() const {
  std::vector<std::string> names;
  for (const Stored& s : stored_) names.push_back(s.name);
  return names;
}

int Supervisor::fd(const std::string& name) const {
  for (const Stored& s : stored_) {
    if (s.name == name) return s.fd.get();
  }
  return -1;
}

void Supervisor::store(const std::string& name, UniqueFd fd) {
  for (const Stored& s : stored_) {
    // A descriptor of an object already stored is dropped, and the entry keeps its first name.
    if (same_file(s.fd.get(), fd.get())) return;
  }
  stored_.push_back({name, std::move(fd)});
}

void Supervisor::pump() {
  for (;;) {
    char text[4096];
    // Room for 16 descriptors and the sender's credentials, which SO_PASSCRED adds to each
    // message; aligned because the headers are read in place.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16) + CMSG_SPACE(sizeof(ucred))];
    iovec data{text, sizeof text - 1};
    msghdr msg{};
    msg.msg_iov = &data;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket_.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) return;
    std::vector<UniqueFd> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // cmsg_len includes the header: with two descriptors, 8 bytes remain after CMSG_LEN(0), and
      // 8 / 4 gives 2.
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        // Owned from here on, so a descriptor that is not stored below is closed when this round
        // of the loop ends.
        fds.emplace_back(fd);
      }
    }
    const std::string message(text, static_cast<std::size_t>(n));
    messages_.push_back(message);
    const std::string name = value_of(message, "FDNAME");
    // Removal comes before storing, so a message with both requests replaces what the name held.
    if (value_of(message, "FDSTOREREMOVE") == "1") {
      std::erase_if(stored_, [&](const Stored& s) { return s.name == name; });
    }
    // Descriptors without FDSTORE=1 are closed, as systemd closes them.
    if (value_of(message, "FDSTORE") == "1") {
      for (UniqueFd& fd : fds) store(name.empty() ? "stored" : name, std::move(fd));
    }
  }
}

}  // namespace orvane::test
