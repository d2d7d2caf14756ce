#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orvane::test {

// One line of the front's access log: one request as nginx saw it.
struct FrontRequest {
  std::uint64_t connection = 0;           // nginx's serial number of the client connection
  std::uint64_t connection_requests = 0;  // the request's number on that connection, from 1
  double start = 0;                       // seconds since the epoch, millisecond resolution
  double end = 0;
  std::string protocol;  // "HTTP/2.0", "HTTP/1.1"
  int status = 0;
};

// The most requests open at the same moment. Log times are rounded to the millisecond, so a
// request that starts within `slack_s` of another's end does not count as overlapping it.
std::size_t most_at_once(const std::vector<FrontRequest>& requests, double slack_s = 0.005);

// How the front speaks and when it ends a kept-alive connection; the defaults keep one
// connection for a whole run, over HTTP/2.
struct FrontOptions {
  bool http2 = true;
  std::string keepalive_requests = "10000000";  // then GOAWAY over HTTP/2, a close over 1.1
  std::string keepalive_timeout = "600s";       // idle that long: closed, TLS close_notify first
  std::string client_ca{};  // a PEM file: the front demands a client certificate issued by it
  // While the collector cannot be reached, answer 503 with Retry-After (README's recipe)
  // instead of nginx's 502.
  bool unavailable_503 = false;
};

// Debian's nginx on 127.0.0.1 with a port of its own, terminating TLS with HTTP/2 (ALPN) and
// proxying to a plain HTTP/1.1 collector over kept-alive connections. Its certificate (for
// IP 127.0.0.1) comes from a certificate authority made for this object alone; its files live in a
// temporary directory removed with it. nginx runs as one process in the foreground, gets SIGKILL
// when the thread that made this object ends, and is killed when this object goes.
class H2Front {
 public:
  // `upstream`: the collector's base URL, "http://ADDR:PORT". Throws std::runtime_error when
  // nginx does not come to accept connections.
  explicit H2Front(const std::string& upstream, const FrontOptions& options = {});
  ~H2Front();
  H2Front(const H2Front&) = delete;
  H2Front& operator=(const H2Front&) = delete;

  std::string url() const;      // "https://127.0.0.1:PORT"
  std::string ca_file() const;  // the authority that issued the front's certificate (PEM)
  // The lines of the access log written so far.
  std::vector<FrontRequest> requests() const;
  // The same once it holds `expected` lines or 5 s have passed: nginx logs a request after its
  // answer has gone, so a client can be done before the last line is written.
  std::vector<FrontRequest> requests(std::size_t expected) const;
  std::string error_log() const;

  // Runs `fn` where the system's CA bundle also holds the front's authority (see
  // test::run_trusting) and returns its result.
  int run_trusting(const std::function<int()>& fn) const;

 private:
  TempDir dir_;  // removed with everything in it, also when the constructor fails half-way
  int port_ = 0;
  std::unique_ptr<Child> nginx_;
};

}  // namespace orvane::test
