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

using event::EbpfEvent;
using orvane::test::Devgate;
using orvane::test::Received;
using orvane::test::TempDir;
using orvane::test::wait_until;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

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

// The bodies of what a collector received, in its order.
std::vector<std::string> bodies_of(const std::vector<Received>& received);

// What a collector got of the bodies `sent`: each once, nothing that was not sent, and at most
// `may_be_missing` of them missing.
void expect_each_once(std::vector<std::string> got, std::vector<std::string> sent,
                      std::size_t may_be_missing);

// Every " INFO OrvaneGate answers again " line of `lines` says that all it held was delivered,
// with nothing failed or dropped.
void expect_held_all_delivered(const Lines& lines);

// What a forwarder is given to do on the window's thread.
using Job = std::function<asio::awaitable<void>(Forwarder&)>;

// When a job of events waits until every request it made has ended (Forwarder::idle).
enum class Idle { never, after_each_flush, at_end };

// Events make_event("198.18.0.2", port, ts) with ts = first, first + 1, ..., in flushes.
struct Events {
  std::uint64_t first = 1;
  std::uint64_t count = 1;
  std::uint64_t per_flush = 0;  // a flush after each `per_flush` events; 0: one after the last
  std::uint16_t port = 80;
  Idle idle = Idle::never;
  std::vector<std::string>* bodies = nullptr;  // each event's body appended, in order
  std::function<void(Forwarder&)> after_flush{};
};

// Adds `events` to `f` and flushes them, expecting every flush to succeed.
asio::awaitable<void> add_and_flush(Forwarder& f, Events events);
inline Job sending(Events events) {
  return [events = std::move(events)](Forwarder& f) { return add_and_flush(f, events); };
}

// A job that only waits until every request has ended.
inline Job until_idle() {
  return [](Forwarder& f) { return f.idle(); };
}

// Events handed over one by one, `per_second`, each flushed at once, for at least `at_least`
// and then until `keep_going` is false; their bodies in `sent`. Ends when every request has.
Job trickle(int per_second, std::vector<std::string>& sent, std::atomic<bool>& keep_going,
            Clock::duration at_least = {});

// A forwarder and its context, run on a thread of their own while the test watches from outside.
struct Window {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  std::optional<Forwarder> f;
  std::thread thread;
  std::atomic<bool> done{false};
  Job job_;

  Window(const std::string& url, ForwarderOptions options);
  Window(const std::string& url, std::size_t max_in_flight)
      : Window(url, ForwarderOptions{.max_in_flight = max_in_flight}) {}
  ~Window();
  // Runs `job` (given the forwarder) on the window's thread; finish() waits for its end.
  void start(Job job);
  bool finish(std::chrono::milliseconds limit);
};

}  // namespace orvane::forward::test
