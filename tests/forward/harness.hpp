#pragma once

#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "common/error.hpp"
#include "event/ebpf_event.hpp"
#include "forward/forwarder.hpp"
#include "support/devgate.hpp"
#include "support/loopback.hpp"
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

// Log lines (as capture_log gives them) that start with `prefix`.
std::size_t count_starting(const std::vector<std::string>& lines, std::string_view prefix);

// The number after " name=" in a log line; all bits set when the line has none.
std::uint64_t field(const std::string& line, const std::string& name);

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
  int port() const { return bound_.port; }

 private:
  orvane::test::LoopbackPort bound_ = orvane::test::bind_loopback(0);
};

// HMAC-SHA256 in hex by OpenSSL's one-shot function, which shares no code with the forwarder's
// reused key.
std::string reference_signature(std::string_view secret, std::string_view body);

// The JSON body of `e`, as the forwarder sends it.
std::string body_of(const event::EbpfEvent& e);

// A forwarder and its context, run on a thread of their own while the test watches from outside.
struct Window {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  std::optional<Forwarder> f;
  std::thread thread;
  std::atomic<bool> done{false};
  std::function<asio::awaitable<void>(Forwarder&)> job_;

  Window(const std::string& url, ForwarderOptions options);
  Window(const std::string& url, std::size_t max_in_flight)
      : Window(url, ForwarderOptions{.max_in_flight = max_in_flight}) {}
  ~Window();
  // Runs `job` (given the forwarder) on the window's thread; finish() waits for its end.
  void start(std::function<asio::awaitable<void>(Forwarder&)> job);
  bool finish(std::chrono::milliseconds limit);
};

}  // namespace orvane::forward::test
