#pragma once

#include <cstdint>

#include "common/unique_fd.hpp"

// TCP sockets on 127.0.0.1, for tests that play a server or a client by hand.
namespace orvane::test {

struct LoopbackPort {
  UniqueFd fd;
  std::uint16_t port = 0;
};

// A socket bound to 127.0.0.1 on a port the kernel chose, listening with `backlog` (0: bound
// only, so that the port refuses connections and nobody else takes it). Throws
// std::runtime_error when the kernel refuses.
LoopbackPort bind_loopback(int backlog);

// A socket connected to 127.0.0.1:`port` from this thread's network namespace; empty when the
// connection failed. A non-blocking one may still be connecting.
UniqueFd connect_loopback(std::uint16_t port, bool nonblocking = false);

}  // namespace orvane::test
