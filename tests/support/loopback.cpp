/*
 * Opens IPv4 TCP sockets on the loopback address, either bound to a port of the kernel's choice or
 * connected to a given one; binding reports failure by throwing, connecting by returning an empty
 * descriptor.
 */
#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

namespace orvane::test {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

}  // namespace

LoopbackPort bind_loopback(int backlog) {
  LoopbackPort bound{UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  // The order matters: bind to port 0 makes the kernel pick a port, and getsockname then
  // overwrites `addr` with it.
  if (!bound.fd || bind(bound.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (backlog > 0 && listen(bound.fd.get(), backlog) != 0) ||
      getsockname(bound.fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error(backlog > 0 ? "listen failed" : "bind failed");
  }
  bound.port = ntohs(addr.sin_port);
  return bound;
}

UniqueFd connect_loopback(std::uint16_t port, bool nonblocking) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0));
  if (!fd) return fd;
  const sockaddr_in addr = loopback(port);
  // A non-blocking connect normally reports EINPROGRESS, which counts as success here; the caller
  // must wait for the outcome.
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
      !(nonblocking && errno == EINPROGRESS)) {
    return UniqueFd();
  }
  return fd;
}

}  // namespace orvane::test
