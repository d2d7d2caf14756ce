// The adaptive window against collectors that push back: it finds what a collector serves, by
// its answers' times, its 429s and 503s, its time-outs and the connections it leaves unserved.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <set>

#include "forward/forwarder.hpp"
#include "harness.hpp"
#include "support/trust.hpp"
#include "support/wait.hpp"

namespace orvane::forward::test {
namespace {

using namespace std::chrono_literals;

// Keeps the window busy for `length`: batches of `batch` events one after another.
Job steady_load(Clock::duration length, std::size_t batch, std::uint16_t port = 80) {
  return [length, batch, port](Forwarder& f) -> asio::awaitable<void> {
    const auto end = Clock::now() + length;
    std::uint64_t ts = 0;
    while (Clock::now() < end) {
      for (std::size_t i = 0; i < batch; ++i) f.add(make_event("198.18.0.2", port, ++ts));
      EXPECT_TRUE((co_await f.flush()).ok());
    }
    co_await f.idle();
  };
}

// Flushes rounds of `ceiling` events (ts after `ts`) until the window has grown to `ceiling`, for
// 5,000 events at the most, then waits for every request to end; the window it grew to.
asio::awaitable<std::uint64_t> grow_to(Forwarder& f, std::uint64_t ceiling, std::uint64_t& ts) {
  while (f.stats().window.load() < ceiling && ts < 5000) {
    for (std::uint64_t i = 0; i < ceiling; ++i) f.add(make_event("198.18.0.2", 80, ++ts));
    EXPECT_TRUE((co_await f.flush()).ok());
  }
  co_await f.idle();
  co_return f.stats().window.load();
}

// The window's size, sampled every few milliseconds while `w` runs.
std::vector<std::uint64_t> sample_window(Window& w, std::chrono::milliseconds limit) {
  std::vector<std::uint64_t> sizes;
  EXPECT_TRUE(wait_until(
      [&] {
        sizes.push_back(w.f->stats().window.load());
        return w.done.load();
      },
      limit, 5ms));
  return sizes;
}

TEST(AdaptiveWindow, SettlesNearWhatTheCollectorServesAtOnce) {
  // Eight workers, 100 ms each; a ceiling far above. The window takes a round whose answers come
  // 1.5 times slower than the quickest seen for push-back, and a busy machine (another test on
  // the other core) delays this process's reading of answers by tens of milliseconds: at 20 ms
  // an answer that took 30 ms already counts as one, the window halved round after round and
  // stayed at 1 (seen under load). At 100 ms it takes a delay of 50 ms; the test is no longer.
  Devgate gate({"--hold-ms", "100", "--serve", "8", "--quiet"});
  Window w(gate.url(), {.max_in_flight = 128, .adaptive = true});
  std::vector<std::uint64_t> sizes;
  const Lines lines = capture_log([&] {
    w.start(steady_load(4s, 16));
    sizes = sample_window(w, 30s);
  });
  ASSERT_GT(sizes.size(), 100u);
  // The last half, once grown: around the eight it serves, never near the ceiling.
  const std::vector<std::uint64_t> late(sizes.begin() + sizes.size() / 2, sizes.end());
  EXPECT_LE(*std::max_element(late.begin(), late.end()), 16u);
  EXPECT_GE(*std::min_element(late.begin(), late.end()), 4u) << testing::PrintToString(late);
  EXPECT_EQ(count_starting(lines, "ERROR "), 0u) << "a request failed or timed out";
}

TEST(AdaptiveWindow, ReachesItsCeilingAgainstACollectorWithoutLimitAndNeverPassesIt) {
  Devgate gate({"--hold-ms", "20", "--quiet"});
  Window w(gate.url(), {.max_in_flight = 16, .adaptive = true});
  std::vector<std::uint64_t> sizes;
  capture_log([&] {
    w.start(steady_load(2s, 32));
    sizes = sample_window(w, 30s);
  });
  EXPECT_EQ(*std::max_element(sizes.begin(), sizes.end()), 16u);
  const auto open = gate.open_counts();
  ASSERT_FALSE(open.empty());
  EXPECT_EQ(*std::max_element(open.begin(), open.end()), 16u);
}

TEST(AdaptiveWindow, FindsHowManyConnectionsACollectorServesAndLosesNothingToTheOthers) {
  // Sixteen workers, each holding one kept-alive connection; a connection beyond them waits in
  // the collector's queue unserved. The doubling from 16 to 32 would open sixteen such
  // connections. Over HTTPS their TLS handshakes go unanswered: their requests have not left,
  // and go out again on the connections that are served instead of failing at their time limit.
  // Over plain HTTP a request would be written the moment its connection is made, so no event
  // rides on a new connection before a request without one ("OPTIONS *") has been answered on
  // it.
  TempDir dir;
  const auto tls = orvane::test::make_self_signed(dir.dir());
  for (const bool https : {true, false}) {
    SCOPED_TRACE(https ? "https" : "http");
    std::vector<std::string> args{"--hold-ms", "20", "--threads", "16", "--quiet"};
    if (https) args.insert(args.end(), {"--tls-cert", tls.cert, "--tls-key", tls.key});
    Devgate gate(args);
    ForwarderOptions options{.max_in_flight = 64, .adaptive = true};
    if (https) options.tls = {.ca_file = tls.cert};
    Window w(gate.url(), options);
    std::uint64_t events = 0;
    std::vector<std::uint64_t> sizes;
    const Lines lines = capture_log([&] {
      w.start([&](Forwarder& f) -> asio::awaitable<void> {
        co_await steady_load(3s, 32)(f);
        events = f.ended().delivered + f.ended().failed;
      });
      sizes = sample_window(w, 30s);
    });
    EXPECT_EQ(count_starting(lines, "ERROR "), 0u) << "a request failed or timed out";
    EXPECT_EQ(w.f->ended().failed, 0u);
    const auto received = gate.received();
    std::set<std::string> bodies;
    for (const Received& r : received) bodies.insert(r.body);
    EXPECT_EQ(bodies.size(), received.size()) << "an event reached the collector twice";
    EXPECT_EQ(received.size(), events);
    // Once found, the limit holds: sixteen, and now and then one more tried.
    ASSERT_FALSE(sizes.empty());
    const std::vector<std::uint64_t> late(sizes.begin() + sizes.size() / 2, sizes.end());
    EXPECT_LE(*std::max_element(late.begin(), late.end()), 17u) << testing::PrintToString(late);
    EXPECT_GE(*std::min_element(late.begin(), late.end()), 8u) << testing::PrintToString(late);
  }
}

TEST(AdaptiveWindow, HalvesWhenTheCollectorAnswers503Or429) {
  for (const std::string status : {"503", "429"}) {
    SCOPED_TRACE(status);
    // Port 8332 is answered with the status; the rest normally.
    Devgate gate({"--hold-ms", "20", "--quiet", "--answer", "8332=" + status});
    Window w(gate.url(), {.max_in_flight = 32, .adaptive = true});
    std::uint64_t grown = 0;
    capture_log([&] {
      w.start([&](Forwarder& f) -> asio::awaitable<void> {
        std::uint64_t ts = 0;
        grown = co_await grow_to(f, 32, ts);
        // Two round trips' worth with half turned away: a round trip that began before them
        // ends within them, with more than one answer in eight turned away.
        for (int i = 0; i < 64; ++i) f.add(make_event("198.18.0.2", i % 2 == 0 ? 8332 : 80, ++ts));
        EXPECT_TRUE((co_await f.flush()).ok());
        co_await f.idle();
      });
      ASSERT_TRUE(w.finish(30s));
    });
    EXPECT_EQ(grown, 32u);
    // Halved (once per round trip at most: WindowSize's tests); a round after it may have
    // grown it by one.
    EXPECT_LE(w.f->stats().window.load(), 17u);
  }
}

TEST(AdaptiveWindow, RequestsThatTimeOutArePushBack) {
  // A collector that stops answering (stopped: its kernel still takes the requests): no answer
  // comes to say it is slower, only the time-outs at 5 s, and they must shrink the window.
  Devgate gate({"--quiet", "--hold-ms", "20"});
  Window w(gate.url(), {.max_in_flight = 16, .adaptive = true});
  std::uint64_t grown = 0;
  capture_log([&] {
    w.start([&](Forwarder& f) -> asio::awaitable<void> {
      std::uint64_t ts = 0;
      grown = co_await grow_to(f, 16, ts);
    });
    ASSERT_TRUE(w.finish(30s));
    ASSERT_EQ(kill(gate.pid(), SIGSTOP), 0);
    w.start(sending({.count = 16, .port = 81, .idle = Idle::at_end}));
    ASSERT_TRUE(w.finish(15s));
    kill(gate.pid(), SIGCONT);
  });
  EXPECT_EQ(grown, 16u);
  EXPECT_GE(w.f->ended().failed, 1u);
  EXPECT_LE(w.f->stats().window.load(), 8u);
}

TEST(AdaptiveWindow, FixedModeKeepsItsWindow) {
  Devgate gate({"--hold-ms", "5", "--quiet", "--answer", "503"});
  Window w(gate.url(), 8);
  EXPECT_EQ(w.f->stats().window.load(), 8u);
  capture_log([&] {
    w.start(steady_load(300ms, 8));
    ASSERT_TRUE(w.finish(10s));
  });
  EXPECT_EQ(w.f->stats().window.load(), 8u);
}

}  // namespace
}  // namespace orvane::forward::test
