#include "sockets.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <string_view>

namespace devgate {
namespace {

// Calls `visit(fd)` for each open descriptor of this process until it returns true.
template <typename Visit>
bool any_fd(Visit visit) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    if (visit(fd)) return true;
  }
  return false;
}

bool connects(int fd, const std::string& remote_ip, int remote_port, int local_port) {
  sockaddr_in local{}, peer{};
  socklen_t local_len = sizeof local, peer_len = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
      local.sin_family != AF_INET || peer.sin_family != AF_INET) {
    return false;
  }
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
  return ntohs(local.sin_port) == local_port && ntohs(peer.sin_port) == remote_port &&
         remote_ip == ip;
}

}  // namespace

// The socket is swapped for /dev/null, which closes it (a zero linger turns that close into a
// reset) while httplib goes on with a descriptor that stays valid and fails every socket call.
bool end_connection(const std::string& remote_ip, int remote_port, int local_port, bool abort) {
  static const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return false;
  bool ended = false;
  any_fd([&](int fd) {
    if (!connects(fd, remote_ip, remote_port, local_port)) return false;
    if (abort) {
      const linger abort_on_close{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    }
    ended = ::dup2(devnull, fd) == fd;
    return true;
  });
  return ended;
}

void raise_backlog() {
  any_fd([](int fd) {
    int listening = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening != 0) {
      ::listen(fd, SOMAXCONN);
    }
    return false;
  });
}

}  // namespace devgate
