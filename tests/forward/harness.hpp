#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>

#include "capture/event.hpp"
#include "common/error.hpp"
#include "forward/forwarder.hpp"
#include "support/process.hpp"

namespace orvane::forward::test {

// Runs `fn` with standard output sent to a file and returns the log lines it wrote, each without
// its timestamp (whose form is checked) and without the line feed, e.g. "ERROR OrvaneGate ...".
// Installs the log output (without colour) on first use.
std::vector<std::string> capture_log(const std::function<void()>& fn);

// The context the tests' forwarders run on, driven by the test's own thread.
asio::io_context& io();

// Runs `f.flush()` on `ctx` (the forwarder's context) until it completes.
Status flush_now(Forwarder& f, asio::io_context& ctx = io());

// A plain eight-member event.
capture::EbpfEvent make_event(std::string src_ip, std::uint16_t dst_port, std::uint64_t ts = 1);

// A directory under /tmp removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

 private:
  std::string dir_;
};

// The secret the tests sign with.
inline constexpr std::string_view kSecret = "s3cret";

// One event line of the development collector's record.
struct Received {
  std::uint64_t number = 0;
  std::string conn;  // the client's address and port: one value per connection
  std::string signature;
  std::string body;
};

// A running orvane-devgate on 127.0.0.1 with a port of its own, recording accepted events.
class Devgate {
 public:
  explicit Devgate(std::vector<std::string> args, std::string secret = std::string(kSecret));
  std::string url() const;  // "http://127.0.0.1:PORT" (https with --tls-cert)
  std::vector<Received> received() const;
  // Waits until standard output holds `needle`: rejected requests are printed there.
  bool wait_for_output(const std::string& needle, int timeout_ms) {
    return child_->wait_for_stdout(needle, timeout_ms);
  }
  void kill() { child_.reset(); }
  int pid() const { return child_->pid(); }

 private:
  TempDir dir_;
  std::string base_url_;
  std::unique_ptr<orvane::test::Child> child_;
};

// A loopback port that refuses connections: bound (so nobody else takes it) but not listening.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// HMAC-SHA256 in hex by OpenSSL's one-shot function, which shares no code with the forwarder's
// reused key.
std::string reference_signature(std::string_view secret, std::string_view body);

}  // namespace orvane::forward::test
