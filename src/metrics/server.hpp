#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/error.hpp"
#include "common/health.hpp"
#include "metrics/exposition.hpp"

// The metrics endpoint: GET /metrics, /healthz and /readyz over HTTP on one address, served by a
// thread of its own so that a scrape never waits on capture or delivery, nor they on it. Nothing
// a client does can hold that thread, the descriptors of the process or its end: connections are
// few, each has one short deadline for its whole exchange, and stopping closes them all at once.
namespace orvane::metrics {

class Server {
 public:
  // Connections served at once; a connection beyond them is closed as soon as it is accepted.
  static constexpr std::size_t kMaxConnections = 8;
  // The time a connection has for its request and the answer, together; then it is closed.
  static constexpr std::chrono::seconds kDeadline{2};

  // Listens on `listen`, "ADDR:PORT" (an IPv6 address between brackets: "[::1]:9464"; ADDR may
  // be a host name; port 0 takes any free port). /healthz answers 200 while `health` is live and
  // 503 when not; /readyz 200 while it is ready and 503 when not. Serves until destroyed. Fails
  // when the text is not of that form or the address cannot be bound, with the cause. `sources`
  // and `health` must outlive the server.
  static Result<Server> start(std::string_view listen, Sources sources, const Health& health);

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  // Stops serving at once, whatever the clients are doing, and joins the server's thread.
  ~Server();

  // The port it listens on.
  std::uint16_t port() const;

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::metrics
