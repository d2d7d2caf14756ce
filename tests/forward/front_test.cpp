// The forwarder through nginx doing what nginx does every day: closing kept-alive connections it
// has kept long enough (TLS close_notify, then FIN) and, over HTTP/2, ending a connection with
// GOAWAY after its keepalive_requests. Every event reaches the collector, once.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "forward/forwarder.hpp"
#include "harness.hpp"
#include "support/h2front.hpp"
#include "support/kernel.hpp"
#include "support/wait.hpp"

namespace orvane::forward {
namespace {

using namespace std::chrono_literals;
using orvane::test::FrontOptions;
using orvane::test::H2Front;
using test::capture_log;
using test::Devgate;
using test::make_event;
using test::TempDir;
using test::Window;
using Lines = std::vector<std::string>;

// `rounds` batches of `batch` events, each flushed and waited for, with `pause` between them.
std::function<asio::awaitable<void>(Forwarder&)> rounds_of(int rounds, std::size_t batch,
                                                           std::chrono::milliseconds pause) {
  return [=](Forwarder& f) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::uint64_t ts = 0;
    for (int r = 0; r < rounds; ++r) {
      if (r > 0) {
        timer.expires_after(pause);
        co_await timer.async_wait(asio::use_awaitable);
      }
      for (std::size_t i = 0; i < batch; ++i) f.add(make_event("198.18.0.1", 8108, ++ts));
      EXPECT_TRUE((co_await f.flush()).ok());
      co_await f.idle();
    }
  };
}

// Each of the events 1..n recorded exactly once; what is missing or came twice otherwise.
std::string once_each(const Devgate& gate, std::uint64_t n) {
  std::map<std::string, int> seen;
  for (const auto& r : gate.received()) ++seen[r.body];
  std::string wrong;
  for (std::uint64_t ts = 1; ts <= n; ++ts) {
    const int times = seen[test::body_of(make_event("198.18.0.1", 8108, ts))];
    if (times != 1) wrong += " ts=" + std::to_string(ts) + " x" + std::to_string(times);
  }
  if (seen.size() != n) wrong += " and " + std::to_string(seen.size()) + " distinct bodies";
  return wrong;
}

std::size_t errors(const Lines& lines) { return test::count_starting(lines, "ERROR "); }

struct Case {
  const char* name;
  FrontOptions front;
  std::size_t window;
  int rounds;
  std::size_t batch;
  std::chrono::milliseconds pause;
  // Connections nginx saw at most: a connection is given up only once nginx has ended it.
  std::size_t connections;
};

TEST(Front, ConnectionsNginxEndsLoseNoEvent) {
  ORVANE_REQUIRE_ROOT();  // nginx
  const Case cases[] = {
      // Idle longer than keepalive_timeout: nginx sends close_notify and closes; the next
      // request must not go into that connection.
      {"https/1.1 idle close, window 1",
       {.http2 = false, .keepalive_timeout = "1s"},
       1,
       4,
       3,
       1400ms,
       4},
      {"https/1.1 idle close, window 8",
       {.http2 = false, .keepalive_timeout = "1s"},
       8,
       3,
       24,
       1400ms,
       24},
      // GOAWAY every 25 requests: streams above its last-stream-id were never processed.
      {"h2 GOAWAY every 25 requests, window 8", {.keepalive_requests = "25"}, 8, 10, 40, 0ms, 40},
      {"h2 GOAWAY every 25 requests, window 1", {.keepalive_requests = "25"}, 1, 2, 60, 0ms, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Devgate gate({"--quiet"});
    H2Front front(gate.url(), c.front);
    const std::uint64_t total = static_cast<std::uint64_t>(c.rounds) * c.batch;
    Lines lines;
    {
      Window w(front.url(), {.max_in_flight = c.window, .tls = {.ca_file = front.ca_file()}});
      lines = capture_log([&] {
        w.start(rounds_of(c.rounds, c.batch, c.pause));
        EXPECT_TRUE(w.finish(60s));
      });
    }
    EXPECT_EQ(errors(lines), 0u) << (lines.empty() ? "" : lines.front());
    EXPECT_EQ(once_each(gate, total), "");
    std::set<std::uint64_t> connections;
    for (const auto& r : front.requests(total)) connections.insert(r.connection);
    EXPECT_LE(connections.size(), c.connections);
  }
}

TEST(Front, CollectorDownBehindNginxIsHeldWithReadmesRecipe) {
  // nginx answers 502 when its upstream is down, which may mean the collector took the event; the
  // recipe makes it answer 503 when no request reached the collector, and the hold keeps those.
  ORVANE_REQUIRE_ROOT();  // nginx
  TempDir dir;
  const orvane::test::DevgateSite site{.listen = "127.0.0.1:18091", .record = dir.path("record")};
  auto gate = std::make_unique<Devgate>(std::vector<std::string>{"--quiet"}, "s3cret", site);
  H2Front front(gate->url(), {.unavailable_503 = true});
  Window w(front.url(),
           {.max_in_flight = 4, .outage_hold = 1000, .tls = {.ca_file = front.ca_file()}});
  std::vector<std::string> sent;
  std::atomic<bool> stop{false};
  const Lines lines = capture_log([&] {
    w.start([&](Forwarder& f) -> asio::awaitable<void> {
      asio::steady_timer pause(co_await asio::this_coro::executor);
      std::uint64_t ts = 0;
      while (!stop) {
        event::EbpfEvent e = make_event("198.18.0.1", 8108, ++ts);
        sent.push_back(test::body_of(e));
        f.add(std::move(e));
        EXPECT_TRUE((co_await f.flush()).ok());
        pause.expires_after(10ms);
        co_await pause.async_wait(asio::use_awaitable);
      }
      co_await f.idle();
    });
    std::this_thread::sleep_for(300ms);
    gate->kill();
    EXPECT_TRUE(orvane::test::wait_until([&] { return w.f->stats().held.load() >= 100; }, 10s));
    gate = std::make_unique<Devgate>(std::vector<std::string>{"--quiet"}, "s3cret", site);
    stop = true;
    EXPECT_TRUE(w.finish(30s));
  });
  // Requests out when the collector died may have reached it: reported, never sent again.
  const std::size_t failed = errors(lines);
  EXPECT_LE(failed, 4u) << testing::PrintToString(lines);
  EXPECT_EQ(w.f->ended().failed, failed);
  EXPECT_EQ(w.f->ended().delivered + failed, sent.size());
  std::map<std::string, int> seen;
  for (const auto& r : gate->received()) ++seen[r.body];
  std::size_t missing = 0;
  for (const auto& body : sent) {
    EXPECT_LE(seen[body], 1) << body;
    missing += seen[body] == 0 ? 1 : 0;
  }
  EXPECT_LE(missing, failed);
  EXPECT_GE(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with(
                                " WARN OrvaneGate unreachable: holding events until it answers "
                                "cause=\"503 Service Unavailable\"");
                          }),
            1)
      << testing::PrintToString(lines);
}

}  // namespace
}  // namespace orvane::forward
