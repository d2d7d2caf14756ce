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
// a client does can hold that thread, the descriptors of the process, its end or the slots of
// other clients: a client has a short time for its request head and one deadline for its whole
// exchange, a new connection is always taken (the oldest one still waiting for its head makes
// room when the bound is reached), and stopping closes them all at once.
namespace orvane::metrics {

class Server {
 public:
  // Connections open at once; a new one beyond them closes the oldest that has not sent its
  // whole request head yet (or the oldest of all, when every one has).
  static constexpr std::size_t kMaxConnections = 64;
  // The time a connection has for its whole request head; a scraper sends it at once.
  static constexpr std::chrono::milliseconds kHeadTimeout{250};
  // The time a connection has for its request and the answer, together; then it is closed.
  static constexpr std::chrono::seconds kDeadline{2};
  // A request head longer than this is answered 431 and closed: nothing a client sends can grow
  // the sensor's memory beyond it.
  static constexpr std::size_t kMaxRequest = 8192;

  // Listens on `listen`, "ADDR:PORT" (an IPv6 address between brackets: "[::1]:9464"; ADDR may
  // be a host name; port 0 takes any free port). /healthz answers 200 while `health` is live and
  // 503 when not; /readyz 200 while it is ready and 503 when not. Serves until destroyed. Fails
  // when the text is not of that form or the address cannot be bound, with the cause. `sources`
  // and `health` must outlive the server. `deadline`: the time for a request and its answer
  // together (kDeadline unless a test needs more for a very long answer).
  static Result<Server> start(std::string_view listen, Sources sources, const Health& health,
                              std::chrono::milliseconds deadline = kDeadline);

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
