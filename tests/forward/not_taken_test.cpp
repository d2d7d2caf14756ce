// Collectors that answer without taking the event (503 while starting, 429), that hang, or that
// the sensor cannot trust: with a hold, what was never processed waits and goes out once, and an
// outage that lasts says so again.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <thread>

#include "forward/forwarder.hpp"
#include "harness.hpp"
#include "support/trust.hpp"
#include "support/wait.hpp"

namespace orvane::forward::test {
namespace {

using namespace std::chrono_literals;

TEST(NotTaken, AnswersThatTookNothingAreHeldAndSentOnce) {
  // 503 while the collector starts, and a 429 on every tenth request: neither took the event.
  struct Case {
    const char* name;
    std::vector<std::string> gate;
    std::chrono::milliseconds length;
    const char* cause;
  };
  const Case cases[] = {
      {"starting: 503 for 1.5 s", {"--unavailable-ms", "1500"}, 2500ms, "503 Service Unavailable"},
      {"429 every 10th",
       {"--too-many-every", "10", "--retry-after", "0"},
       1500ms,
       "429 Too Many Requests"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.gate;
    args.push_back("--quiet");
    Devgate gate(args);
    Window w(gate.url(), {.max_in_flight = 4, .outage_hold = 1000});
    std::vector<std::string> sent;
    std::atomic<bool> keep_going{true};
    const Lines lines = capture_log([&] {
      w.start(trickle(100, sent, keep_going));
      std::this_thread::sleep_for(c.length);
      keep_going = false;
      ASSERT_TRUE(w.finish(30s));
    });
    EXPECT_EQ(count_starting(lines, "ERROR "), 0u) << testing::PrintToString(lines);
    EXPECT_GE(count_starting(lines, std::string(" WARN OrvaneGate unreachable: holding events "
                                                "until it answers cause=\"") +
                                        c.cause),
              1u)
        << testing::PrintToString(lines);
    const auto ended = w.f->ended();
    EXPECT_EQ(ended.failed, 0u);
    EXPECT_EQ(ended.delivered, sent.size());
    EXPECT_GT(w.f->stats().requests_held.load(), 0u);
    EXPECT_EQ(w.f->stats().held.load(), 0u);
    expect_each_once(bodies_of(gate.received()), sent, 0);
    // Each outage's line adds up its own events: all delivered, even those that met the next
    // 429 and waited again.
    expect_held_all_delivered(lines);
  }
}

TEST(NotTaken, RetryAfterSetsTheNextTry) {
  // Unavailable for 600 ms and saying "come back in 2 s": the first try after the 503 waits
  // for it instead of the 100 ms pause, so the collector answers 503 once only.
  Devgate gate({"--quiet", "--unavailable-ms", "600", "--retry-after", "2"});
  Window w(gate.url(), {.max_in_flight = 1, .outage_hold = 10});
  const Lines lines = capture_log([&] {
    w.start(sending({.idle = Idle::at_end}));
    ASSERT_TRUE(w.finish(10s));
  });
  EXPECT_EQ(w.f->stats().requests_held.load(), 1u);
  EXPECT_EQ(w.f->ended().delivered, 1u);
  EXPECT_EQ(gate.received().size(), 1u);
}

TEST(NotTaken, WithoutAHoldTheyStayFailures) {
  Devgate gate({"--quiet", "--unavailable-ms", "60000", "--retry-after", "1"});
  Window w(gate.url(), {.max_in_flight = 2});
  const Lines lines = capture_log([&] {
    w.start(sending({.count = 3, .idle = Idle::at_end}));
    ASSERT_TRUE(w.finish(10s));
  });
  EXPECT_EQ(count_starting(lines, "ERROR OrvaneGate HTTP 503 Service Unavailable"), 3u)
      << testing::PrintToString(lines);
  EXPECT_EQ(w.f->ended().failed, 3u);
  EXPECT_EQ(w.f->stats().requests_held.load(), 0u);
}

TEST(NotTaken, HungCollectorGetsNoNewRequestsWhileItHangs) {
  // Stopped, the collector's kernel still accepts connections and takes requests, and nothing
  // answers: what was out times out and fails; what comes meanwhile waits in the hold.
  Devgate gate({"--quiet"});
  Window w(gate.url(), {.max_in_flight = 4, .outage_hold = 1000});
  std::vector<std::string> sent;
  std::atomic<bool> keep_going{true};
  std::uint64_t held_during = 0;
  const Lines lines = capture_log([&] {
    w.start(trickle(50, sent, keep_going));
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(kill(gate.pid(), SIGSTOP), 0);
    const auto stopped = std::chrono::steady_clock::now();
    // The hold takes over once the full window has had no answer for a second, long before
    // the requests in it reach their 5 s.
    EXPECT_TRUE(wait_until([&] { return w.f->stats().held.load() >= 1; }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 4s);
    EXPECT_TRUE(wait_until([&] { return w.f->stats().held.load() >= 50; }, 10s));
    // Past the requests' 5 s: those out when it stopped have failed.
    std::this_thread::sleep_until(stopped + 6s);
    held_during = w.f->stats().held.load();
    ASSERT_EQ(kill(gate.pid(), SIGCONT), 0);
    keep_going = false;
    ASSERT_TRUE(w.finish(40s));
  });
  EXPECT_GE(held_during, 50u);
  const auto ended = w.f->ended();
  EXPECT_EQ(ended.delivered + ended.failed, sent.size());
  // The four out when it stopped, and at most two tries of it while it hung.
  EXPECT_GE(ended.failed, 1u);
  EXPECT_LE(ended.failed, 6u) << testing::PrintToString(lines);
  EXPECT_EQ(count_starting(lines, "ERROR OrvaneGate unreachable: Timeout was reached"),
            ended.failed);
  expect_each_once(bodies_of(gate.received()), sent, ended.failed);
}

TEST(NotTaken, HangIsJudgedOnlyOnAFullWindowPastWhatTheCollectorTakes) {
  // Neither is a hang: a window with room whose one request waits on a stopped collector (for
  // less than its 5 s), and a full window whose answers take 1.5 s from a collector whose answers
  // took 0.5 s so far (a hang is four times the longest answer lately, a second at least).
  const std::string hang_warn = " WARN OrvaneGate unreachable: holding events until it answers";
  {
    SCOPED_TRACE("window with room");
    Devgate gate({"--quiet", "--hold-ms", "20"});
    Window w(gate.url(), {.max_in_flight = 2, .outage_hold = 100});
    const Lines lines = capture_log([&] {
      w.start(sending({.idle = Idle::at_end}));
      ASSERT_TRUE(w.finish(10s));
      ASSERT_EQ(kill(gate.pid(), SIGSTOP), 0);
      w.start(sending({.first = 2}));
      ASSERT_TRUE(w.finish(10s));
      // Well past the second a full window would be given, and short of the request's 5 s.
      std::this_thread::sleep_for(2500ms);
      ASSERT_EQ(kill(gate.pid(), SIGCONT), 0);
      w.start(until_idle());
      ASSERT_TRUE(w.finish(10s));
    });
    EXPECT_EQ(count_starting(lines, hang_warn), 0u) << testing::PrintToString(lines);
    EXPECT_EQ(w.f->ended().delivered, 2u);
  }
  {
    SCOPED_TRACE("slower answers");
    Devgate gate({"--quiet", "--hold-ms", "500", "--hold-from", "2:1500"});
    Window w(gate.url(), {.max_in_flight = 2, .outage_hold = 100});
    const Lines lines = capture_log([&] {
      w.start([](Forwarder& f) -> asio::awaitable<void> {
        const auto end = Clock::now() + 5s;
        for (std::uint64_t ts = 1; Clock::now() < end; ++ts) {
          f.add(make_event("198.18.0.2", 80, ts));
          EXPECT_TRUE((co_await f.flush()).ok());
        }
        co_await f.idle();
      });
      ASSERT_TRUE(w.finish(30s));
    });
    EXPECT_EQ(count_starting(lines, hang_warn), 0u) << testing::PrintToString(lines);
    EXPECT_EQ(count_starting(lines, "ERROR "), 0u) << testing::PrintToString(lines);
  }
}

TEST(NotTaken, EachHangIsFoundAfterTheCollectorAnsweredAgain) {
  // It hangs, is found hanging, and is killed and started again on its address (the requests it
  // held fail, so that no slow answer lengthens what counts as a hang); it answers, and then
  // hangs again: found again as quickly.
  TempDir dir;
  const orvane::test::DevgateSite site{.record = dir.path("record")};
  auto gate = std::make_unique<Devgate>(std::vector<std::string>{"--quiet", "--hold-ms", "20"},
                                        std::string(test::kSecret), site);
  const std::string listen = gate->url().substr(std::string("http://").size());
  Window w(gate->url(), {.max_in_flight = 2, .outage_hold = 1000});
  std::vector<std::string> sent;
  std::atomic<bool> keep_going{true};
  const std::string hang_warn =
      " WARN OrvaneGate unreachable: holding events until it answers cause=\"no answer to any "
      "request in flight within ";
  const auto found_hanging = [&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(kill(gate->pid(), SIGSTOP), 0);
    const auto stopped = Clock::now();
    EXPECT_TRUE(wait_until([&] { return w.f->stats().held.load() >= 1; }, 10s));
    EXPECT_LT(Clock::now() - stopped, 4s);
  };
  const Lines lines = capture_log([&] {
    w.start(trickle(50, sent, keep_going));
    found_hanging();
    gate->kill();
    gate = std::make_unique<Devgate>(
        std::vector<std::string>{"--quiet", "--hold-ms", "20", "--listen", listen},
        std::string(test::kSecret), orvane::test::DevgateSite{.record = site.record});
    EXPECT_TRUE(wait_until([&] { return w.f->stats().held.load() == 0; }, 10s));
    found_hanging();
    EXPECT_EQ(kill(gate->pid(), SIGCONT), 0);
    keep_going = false;
    ASSERT_TRUE(w.finish(30s));
  });
  EXPECT_EQ(count_starting(lines, hang_warn), 2u) << testing::PrintToString(lines);
  const auto ended = w.f->ended();
  EXPECT_EQ(ended.delivered + ended.failed, sent.size());
  // The two out when it was killed, reported; every other event delivered.
  EXPECT_LE(ended.failed, 2u) << testing::PrintToString(lines);
  expect_each_once(bodies_of(gate->received()), sent, ended.failed);
}

TEST(NotTaken, TheCollectorNeverSeesMoreRequestsThanTheWindowTriesIncluded) {
  // From 1 s to 3 s after it starts, the collector takes 2.2 s per answer: a full window with no
  // answer for a second is taken for a hang, and the tries and then the held events go out. At
  // no moment are more requests at the collector than the window allows.
  for (const std::size_t window : {1u, 4u}) {
    SCOPED_TRACE(window);
    Devgate gate({"--quiet", "--hold-ms", "10", "--hold-from", "1:2200", "--hold-from", "3:10"});
    Window w(gate.url(), {.max_in_flight = window, .outage_hold = 2000});
    std::vector<std::string> sent;
    std::atomic<bool> keep_going{true};
    const Lines lines = capture_log([&] {
      w.start(trickle(50, sent, keep_going));
      std::this_thread::sleep_for(3s);
      keep_going = false;
      ASSERT_TRUE(w.finish(30s));
    });
    EXPECT_GE(count_starting(lines, " WARN OrvaneGate unreachable: holding events"), 1u)
        << testing::PrintToString(lines);
    const auto open = gate.open_counts();
    ASSERT_FALSE(open.empty());
    EXPECT_LE(*std::max_element(open.begin(), open.end()), window);
    // The hang was a false one: every held event was delivered, and the line says so.
    expect_held_all_delivered(lines);
    EXPECT_EQ(w.f->ended().delivered, sent.size()) << testing::PrintToString(lines);
    expect_each_once(bodies_of(gate.received()), sent, 0);
  }
}

TEST(NotTaken, AnOutageThatLastsIsSaidAgainWithItsCause) {
  // A collector whose certificate the sensor does not trust: held, and not in silence.
  TempDir dir;
  const auto server = orvane::test::make_authority(dir.dir());
  TempDir other;
  const auto stranger = orvane::test::make_authority(other.dir());
  Devgate gate({"--quiet", "--tls-cert", server.cert, "--tls-key", server.key});
  Window w(gate.url(), {.max_in_flight = 2,
                        .outage_hold = 100,
                        .outage_reminder = 250ms,
                        .tls = {.ca_file = stranger.ca}});
  std::vector<std::string> sent;
  std::atomic<bool> keep_going{true};
  const Lines lines = capture_log([&] {
    w.start(trickle(20, sent, keep_going));
    // Tries 0.1, 0.2, 0.4, 0.8 s apart, each with jitter: at least two after the first 250 ms.
    std::this_thread::sleep_for(3200ms);
    keep_going = false;
    // Held until the collector can be trusted: the stop gives up on them.
    std::optional<std::size_t> dropped;
    asio::post(w.ctx, [&] { dropped = w.f->abandon(); });
    ASSERT_TRUE(wait_until([&] { return dropped.has_value(); }, 5s));
    EXPECT_EQ(*dropped + w.f->ended().failed, sent.size());
  });
  EXPECT_EQ(count_starting(lines, " WARN OrvaneGate unreachable: holding events"), 1u)
      << testing::PrintToString(lines);
  const std::size_t again =
      count_starting(lines,
                     " WARN OrvaneGate still unreachable: holding events until it answers "
                     "cause=\"SSL peer certificate or SSH remote key was not OK");
  EXPECT_GE(again, 2u) << testing::PrintToString(lines);
  EXPECT_LE(again, 12u) << testing::PrintToString(lines);
  EXPECT_GT(w.f->stats().requests_held.load(), 0u);
  EXPECT_EQ(gate.received().size(), 0u);
}

}  // namespace
}  // namespace orvane::forward::test
