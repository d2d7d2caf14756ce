#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>

#include "common/error.hpp"
#include "event/ebpf_event.hpp"
#include "forward/forwarder.hpp"
#include "support/devgate.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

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
event::EbpfEvent make_event(std::string src_ip, std::uint16_t dst_port, std::uint64_t ts = 1);

using orvane::test::Devgate;
using orvane::test::Received;
using orvane::test::TempDir;

// The secret the tests sign with.
inline constexpr std::string_view kSecret = "s3cret";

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
