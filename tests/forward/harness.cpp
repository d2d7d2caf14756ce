/*
 * Support code for the forwarder tests: it captures and parses log output, builds events and their
 * expected bodies and signatures, and drives a Forwarder in one of two ways. flush_now pumps a
 * context on the calling thread until one flush ends, while Window runs a context on its own
 * thread, where start spawns a Job and finish waits for the flag set at its end. add_and_flush and
 * trickle supply the coroutines for such jobs and can record the bodies they add, for comparison
 * with what a collector received.
 */
#include "harness.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "logging/log.hpp"
#include "support/wait.hpp"

namespace orvane::forward::test {

std::size_t count_starting(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// With " sent=12 blocked=0" and name "sent", the match starts at the space, so skipping
// name.size() + 2 characters (space and equals sign) lands on "12"; stoull stops at the next
// space. The leading space keeps "sent" from matching inside a longer name.
std::uint64_t field(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name + "=");
  if (at == std::string::npos) return ~std::uint64_t{0};
  return std::stoull(line.substr(at + name.size() + 2));
}

std::vector<std::string> capture_log(const std::function<void()>& fn) {
  static const bool installed = [] {
    (void)logging::install(false);  // refused only when already installed: also fine
    return true;
  }();
  (void)installed;
  std::FILE* sink = std::tmpfile();
  if (sink == nullptr) throw std::runtime_error("tmpfile failed");
  // Text already buffered goes to the real output first, otherwise it would end up in the captured
  // file.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  dup2(fileno(sink), STDOUT_FILENO);
  fn();
  // Lines reach standard output through the log facility's writer thread.
  EXPECT_TRUE(logging::flush(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  // Must come before descriptor 1 is restored, so that what stdio still buffers lands in the sink.
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);

  std::string text;
  std::rewind(sink);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, sink)) > 0) text.append(buf, n);
  std::fclose(sink);

  static const std::regex timestamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, timestamp)) << "log line without timestamp: " << line;
    // A line that fails the timestamp check has a match length of 0 and is kept whole.
    lines.push_back(line.substr(m.length()));
  }
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  return lines;
}

asio::io_context& io() {
  static asio::io_context context(1);
  return context;
}

Status flush_now(Forwarder& f, asio::io_context& ctx) {
  std::optional<Status> outcome;
  asio::co_spawn(ctx, f.flush(), [&](std::exception_ptr ep, Status s) {
    if (ep) std::rethrow_exception(ep);
    outcome = std::move(s);
  });
  // A context that ran out of work stays stopped, and run_one would return 0 at once; this lets
  // io() serve one flush after another.
  ctx.restart();
  // Stops as soon as the outcome is set, leaving other pending work on the context for a later
  // call. run_one returning 0 means nothing is left that could complete the flush.
  while (!outcome && ctx.run_one() > 0) {
  }
  if (!outcome) return Error("the flush never completed");
  return std::move(*outcome);
}

event::EbpfEvent make_event(std::string src_ip, std::uint16_t dst_port, std::uint64_t ts) {
  event::EbpfEvent e;
  e.ts = ts;
  e.src_ip = std::move(src_ip);
  e.dst_port = dst_port;
  e.proto = "tcp";
  e.tcp_flags = 2;
  e.pkt_size = 60;
  e.ttl = 64;
  e.iface = "eth0";
  return e;
}

std::string reference_signature(std::string_view secret, std::string_view body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // An empty view may have a null data(), so an empty secret is passed as a valid pointer with
  // length 0.
  static const unsigned char kEmpty = 0;
  HMAC(EVP_sha256(), secret.empty() ? static_cast<const void*>(&kEmpty) : secret.data(),
       static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    constexpr char kHex[] = "0123456789abcdef";
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

std::string body_of(const event::EbpfEvent& e) {
  std::string out;
  EXPECT_TRUE(encode_event_body(e, out).ok());
  return out;
}

std::vector<std::string> bodies_of(const std::vector<Received>& received) {
  std::vector<std::string> out;
  for (const Received& r : received) out.push_back(r.body);
  return out;
}

// Sorted because std::includes needs ordered ranges. With 5 sent and may_be_missing 2, 3 distinct
// received bodies pass (3 + 2 >= 5) and 2 fail.
void expect_each_once(std::vector<std::string> got, std::vector<std::string> sent,
                      std::size_t may_be_missing) {
  std::sort(got.begin(), got.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size()) << "sent twice";
  EXPECT_TRUE(std::includes(sent.begin(), sent.end(), got.begin(), got.end()));
  EXPECT_GE(got.size() + may_be_missing, sent.size());
}

// Passes when no such line exists, so a caller that needs one must count it separately.
void expect_held_all_delivered(const Lines& lines) {
  for (const auto& l : lines) {
    if (!l.starts_with(" INFO OrvaneGate answers again ")) continue;
    EXPECT_EQ(field(l, "held"), field(l, "delivered")) << l;
    EXPECT_EQ(field(l, "failed"), 0u) << l;
    EXPECT_EQ(field(l, "dropped"), 0u) << l;
  }
}

asio::awaitable<void> add_and_flush(Forwarder& f, Events events) {
  const auto flush = [&]() -> asio::awaitable<void> {
    EXPECT_TRUE((co_await f.flush()).ok());
    if (events.after_flush) events.after_flush(f);
    if (events.idle == Idle::after_each_flush) co_await f.idle();
  };
  for (std::uint64_t i = 1; i <= events.count; ++i) {
    EbpfEvent e = make_event("198.18.0.2", events.port, events.first + i - 1);
    if (events.bodies != nullptr) events.bodies->push_back(body_of(e));
    f.add(std::move(e));
    if (events.per_flush != 0 && i % events.per_flush == 0) co_await flush();
  }
  // Flushes the remainder: count 5 with per_flush 2 flushes after events 2 and 4, then here for
  // the fifth; count 4 needs nothing more.
  if (events.per_flush == 0 || events.count % events.per_flush != 0) co_await flush();
  if (events.idle == Idle::at_end) co_await f.idle();
}

// The job keeps references to `sent` and `keep_going`, so both must outlive it.
Job trickle(int per_second, std::vector<std::string>& sent, std::atomic<bool>& keep_going,
            Clock::duration at_least) {
  return [per_second, &sent, &keep_going, at_least](Forwarder& f) -> asio::awaitable<void> {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    const auto end = Clock::now() + at_least;
    std::uint64_t ts = 0;
    while (Clock::now() < end || keep_going) {
      EbpfEvent e = make_event("198.18.0.2", 80, ++ts);
      sent.push_back(body_of(e));
      f.add(std::move(e));
      EXPECT_TRUE((co_await f.flush()).ok());
      // Integer milliseconds, so per_second must not be 0 and values above 1000 give no pause; 50
      // gives 20 ms, with the flush time on top.
      pause.expires_after(std::chrono::milliseconds(1000 / per_second));
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_await f.idle();
  };
}

Window::Window(const std::string& url, ForwarderOptions options) {
  auto made = Forwarder::new_(ctx.get_executor(), url, std::string(kSecret), options);
  if (!made) throw std::runtime_error(made.error().message());
  f.emplace(std::move(made).value());
  // Started last, once the forwarder exists; the work guard keeps run() from returning while no
  // job is pending.
  thread = std::thread([this] { ctx.run(); });
}

// Joins before the members go, so the thread no longer touches the forwarder or context. A job
// still pending is abandoned, not awaited.
Window::~Window() {
  ctx.stop();
  if (thread.joinable()) thread.join();
}

void Window::start(Job job) {
  done = false;
  // Kept: the coroutine reads its captures through the callable.
  job_ = std::move(job);
  asio::co_spawn(ctx, job_(*f), [this](std::exception_ptr ep) {
    // Nothing on the window's thread catches this, so an exception from a job ends the test
    // process.
    if (ep) std::rethrow_exception(ep);
    done = true;
  });
}

bool Window::finish(std::chrono::milliseconds limit) {
  return orvane::test::wait_until([&] { return done.load(); }, limit);
}

}  // namespace orvane::forward::test
