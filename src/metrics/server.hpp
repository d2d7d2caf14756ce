#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/error.hpp"
#include "metrics/exposition.hpp"

// The metrics endpoint: GET /metrics over HTTP on one address, served by threads of its own so
// that a scrape never waits on capture or delivery, nor they on it.
namespace orvane::metrics {

class Server {
 public:
  // Listens on `listen`, "ADDR:PORT" (an IPv6 address between brackets: "[::1]:9464"; ADDR may
  // be a host name; port 0 takes any free port). Serves until destroyed. Fails when the text is
  // not of that form or the address cannot be bound, with the cause.
  static Result<Server> start(std::string_view listen, Sources sources);

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  // Stops serving and joins the server's threads.
  ~Server();

  // The port it listens on.
  std::uint16_t port() const;

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::metrics
