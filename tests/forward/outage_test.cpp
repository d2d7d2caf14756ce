// The forwarder against collectors that push back or go away: the adaptive window finds what a
// collector serves, and the hold keeps through an outage the events that never left, sending
// each once when the collector is back.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <asio/post.hpp>
#include <chrono>
#include <set>

#include "forward/forwarder.hpp"
#include "harness.hpp"
#include "support/wait.hpp"

namespace orvane::forward::test {
namespace {

using namespace std::chrono_literals;

// The collector on a fixed address, stopped and started again there.
struct Outage {
  std::unique_ptr<Devgate> gate = std::make_unique<Devgate>(std::vector<std::string>{"--quiet"});
  std::string url = gate->url();
  std::vector<Received> before;

  // Read once it is dead: a request it takes between a read and the kill would be missed.
  void down() {
    gate->kill();
    before = gate->received();
    gate.reset();
  }
  void up() {
    gate = std::make_unique<Devgate>(
        std::vector<std::string>{"--quiet", "--listen", url.substr(std::string("http://").size())});
  }
  // Every body the collector got, before and after.
  std::vector<std::string> bodies() const {
    std::vector<std::string> out = bodies_of(before);
    for (std::string& body : bodies_of(gate->received())) out.push_back(std::move(body));
    return out;
  }
};

TEST(OutageHold, OutageUnderSteadyTrafficLosesNothingAndSaysSoTwice) {
  Outage outage;
  Window w(outage.url, {.max_in_flight = 4, .outage_hold = 1000});
  std::vector<std::string> sent;
  std::atomic<bool> keep_going{true};
  std::uint64_t held_during = 0;
  const Lines lines = capture_log([&] {
    w.start(trickle(100, sent, keep_going, 3s));
    std::this_thread::sleep_for(500ms);
    outage.down();
    ASSERT_TRUE(wait_until([&] { return w.f->stats().held.load() >= 50; }, 10s));
    held_during = w.f->stats().held.load();
    outage.up();
    keep_going = false;
    ASSERT_TRUE(w.finish(30s));
  });
  EXPECT_GE(held_during, 50u);
  // Requests out when the collector died may have reached it: each is reported and never sent
  // again. Every other event reaches it once.
  const std::size_t errors = count_starting(lines, "ERROR OrvaneGate unreachable: ");
  EXPECT_EQ(count_starting(lines, "ERROR "), errors);
  EXPECT_LE(errors, 4u) << testing::PrintToString(lines);
  expect_each_once(outage.bodies(), sent, errors);
  const auto warn = count_starting(lines,
                                   " WARN OrvaneGate unreachable: holding events until it "
                                   "answers cause=\"Couldn't connect to server");
  EXPECT_EQ(warn, 1u) << testing::PrintToString(lines);
  const Lines info = [&] {
    Lines out;
    for (const auto& l : lines) {
      if (l.starts_with(" INFO OrvaneGate answers again ")) out.push_back(l);
    }
    return out;
  }();
  ASSERT_EQ(info.size(), 1u) << testing::PrintToString(lines);
  EXPECT_NE(info[0].find(" dropped=0"), std::string::npos) << info[0];
  // Whatever was held was delivered.
  const auto held_at = info[0].find(" held=");
  const auto delivered_at = info[0].find(" delivered=");
  ASSERT_NE(held_at, std::string::npos);
  ASSERT_NE(delivered_at, std::string::npos);
  EXPECT_EQ(std::stoull(info[0].substr(held_at + 6)),
            std::stoull(info[0].substr(delivered_at + 11)))
      << info[0];
  EXPECT_EQ(w.f->stats().held.load(), 0u);
  EXPECT_EQ(w.f->stats().hold_dropped.load(), 0u);
  const auto ended = w.f->ended();
  EXPECT_EQ(ended.delivered + ended.failed, sent.size());
  EXPECT_EQ(ended.failed, errors);
}

TEST(OutageHold, FullHoldDropsWhatItCannotKeepAndCountsIt) {
  Outage outage;
  Window w(outage.url, {.max_in_flight = 4, .outage_hold = 10});
  outage.down();
  std::vector<std::string> sent;
  const Lines lines = capture_log([&] {
    w.start(sending({.count = 40, .per_flush = 8, .bodies = &sent}));
    ASSERT_TRUE(w.finish(10s));
    ASSERT_TRUE(wait_until([&] { return w.f->stats().hold_dropped.load() == 30; }, 10s));
    outage.up();
    ASSERT_TRUE(wait_until([&] { return outage.gate->received().size() == 10; }, 20s));
    w.start(until_idle());
    ASSERT_TRUE(w.finish(10s));
  });
  // Nothing lost without a count: ten held and delivered, thirty dropped with a line each.
  EXPECT_EQ(w.f->stats().hold_dropped.load(), 30u);
  EXPECT_EQ(count_starting(lines, "ERROR OrvaneGate unreachable: Couldn't connect to server"), 30u)
      << testing::PrintToString(lines);
  const auto ended = w.f->ended();
  EXPECT_EQ(ended.delivered, 10u);
  EXPECT_EQ(ended.failed, 30u);
  auto got = outage.bodies();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size()) << "sent twice";
  ASSERT_EQ(got.size(), 10u);
  // The ten held are the oldest ten.
  std::vector<std::string> oldest(sent.begin(), sent.begin() + 10);
  std::sort(oldest.begin(), oldest.end());
  EXPECT_EQ(got, oldest);
}

TEST(OutageHold, KeepsItsLimitExactlyAndSendsTheOldestFirst) {
  // Events reach the hold two ways: as the requests that failed (window 16, so sixteen at once)
  // and as new events while it holds (after some tries have failed). Either way the hold keeps
  // exactly its limit, and sends them once the collector is back; one request at a time, in the
  // order they came.
  struct Case {
    const char* name;
    std::size_t window;
    std::uint64_t first;  // events of the first flush, while it is down
    std::uint64_t later;  // events of a second flush, 600 ms on: several tries have failed
  };
  const Case cases[] = {{"failed requests", 16, 40, 0}, {"new events", 1, 5, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outage outage;
    Window w(outage.url, {.max_in_flight = c.window, .outage_hold = 10});
    outage.down();
    std::vector<std::string> sent;
    const auto flush = [&](std::uint64_t from, std::uint64_t n) {
      w.start(sending({.first = from, .count = n, .bodies = &sent}));
      ASSERT_TRUE(w.finish(10s));
    };
    const Lines lines = capture_log([&] {
      flush(1, c.first);
      if (c.later > 0) {
        std::this_thread::sleep_for(600ms);
        flush(1 + c.first, c.later);
      }
      const std::uint64_t total = c.first + c.later;
      ASSERT_TRUE(wait_until([&] { return w.f->stats().hold_dropped.load() == total - 10; }, 10s));
      outage.up();
      w.start(until_idle());
      ASSERT_TRUE(w.finish(20s));
    });
    const std::uint64_t total = c.first + c.later;
    EXPECT_EQ(w.f->ended().delivered, 10u);
    EXPECT_EQ(w.f->ended().failed, total - 10);
    const auto got = outage.gate->received();
    ASSERT_EQ(got.size(), 10u);
    if (c.window == 1) {
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].body, sent[i]) << i;
    } else {
      // Sixteen failed together, in no set order: ten of them, once each.
      std::set<std::string> first(sent.begin(), sent.begin() + 16);
      std::set<std::string> bodies;
      for (const auto& r : got) bodies.insert(r.body);
      EXPECT_EQ(bodies.size(), 10u);
      for (const auto& b : bodies) EXPECT_TRUE(first.contains(b)) << b;
    }
    const auto line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with(" INFO OrvaneGate answers again ");
    });
    ASSERT_NE(line, lines.end()) << testing::PrintToString(lines);
    // Every event that came to the hold: ten delivered, the rest dropped for want of room.
    EXPECT_EQ(field(*line, "held"), total) << *line;
    EXPECT_EQ(field(*line, "delivered"), 10u) << *line;
    EXPECT_EQ(field(*line, "failed"), 0u) << *line;
    EXPECT_EQ(field(*line, "dropped"), total - 10) << *line;
  }
}

TEST(OutageHold, ATryThatMayHaveBeenTakenIsReportedAndTheTriesGoOn) {
  // Back behind a proxy that still answers 502: the try's event may have been taken, so it
  // fails, and the outage goes on until an answer takes an event; then the rest drains.
  Outage outage;
  Window w(outage.url, {.max_in_flight = 4, .outage_hold = 100});
  outage.down();
  const Lines lines = capture_log([&] {
    w.start(sending({.count = 6}));
    ASSERT_TRUE(w.finish(10s));
    outage.gate = std::make_unique<Devgate>(
        std::vector<std::string>{"--quiet", "--answer", "502", "--listen",
                                 outage.url.substr(std::string("http://").size())});
    ASSERT_TRUE(wait_until([&] { return w.f->ended().failed >= 2; }, 10s));
    outage.gate.reset();
    outage.up();
    w.start(until_idle());
    ASSERT_TRUE(w.finish(20s));
  });
  const auto ended = w.f->ended();
  EXPECT_GE(ended.failed, 2u);
  EXPECT_EQ(ended.delivered + ended.failed, 6u);
  EXPECT_EQ(count_starting(lines, "ERROR OrvaneGate HTTP 502 Bad Gateway"), ended.failed);
  EXPECT_EQ(outage.gate->received().size(), ended.delivered);
  EXPECT_EQ(w.f->stats().held.load(), 0u);
}

TEST(OutageHold, EventWhoseBytesLeftIsReportedNotHeld) {
  // Read, then the connection ends without an answer: the collector may have taken it, so it is
  // never held or sent again. On a fresh connection (reset), and on kept-alive ones (closed
  // after every second event), where libcurl's own second attempt, on a new connection or on
  // another kept-alive one, is refused and must not pass for a request that never left.
  struct Case {
    std::vector<std::string> gate;
    std::size_t window;
    std::uint64_t events;  // flushed `window` at a time
    std::size_t failed;
  };
  const Case cases[] = {
      {{"--reset-every", "1"}, 1, 1, 1},
      {{"--close-every", "2"}, 1, 4, 2},
      {{"--close-every", "2"}, 2, 40, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gate[0] + " window " + std::to_string(c.window));
    std::vector<std::string> args = c.gate;
    args.push_back("--quiet");
    Devgate gate(args);
    Window w(gate.url(), {.max_in_flight = c.window, .outage_hold = 100});
    const Lines lines = capture_log([&] {
      w.start(sending({.count = c.events, .per_flush = c.window, .idle = Idle::after_each_flush}));
      ASSERT_TRUE(w.finish(20s));
    });
    EXPECT_EQ(count_starting(lines, "ERROR OrvaneGate unreachable: "), c.failed)
        << testing::PrintToString(lines);
    EXPECT_EQ(w.f->ended().failed, c.failed);
    EXPECT_EQ(gate.received().size(), c.events);
    EXPECT_EQ(w.f->stats().held.load(), 0u);
    EXPECT_EQ(w.f->stats().requests_held.load(), 0u);
  }
}

TEST(OutageHold, HeldEventsNotYetOutWaitAgainWhenTheCollectorIsLostAgain) {
  // Back, slow (200 ms an answer), and gone again while its held events go out one at a time:
  // those not out yet wait in the hold again, and only its tries meet the dead collector.
  Outage outage;
  Window w(outage.url, {.max_in_flight = 1, .outage_hold = 100});
  outage.down();
  const auto& stats = w.f->stats();
  std::vector<std::string> sent;
  const Lines lines = capture_log([&] {
    w.start(sending({.count = 20, .bodies = &sent}));
    ASSERT_TRUE(w.finish(10s));
    const std::string listen = outage.url.substr(std::string("http://").size());
    outage.gate = std::make_unique<Devgate>(
        std::vector<std::string>{"--quiet", "--hold-ms", "200", "--listen", listen});
    ASSERT_TRUE(wait_until([&] { return outage.gate->received().size() >= 3; }, 10s));
    outage.down();
    const std::uint64_t held_requests = stats.requests_held.load();
    // Half a second of the collector gone: the one event that met it, and a few tries.
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(stats.requests_held.load() - held_requests, 5u);
    EXPECT_GE(stats.held.load(), 10u);
    outage.up();
    w.start(until_idle());
    ASSERT_TRUE(w.finish(20s));
  });
  // The request out when it was killed is reported, and so may be the one after it: a dying
  // collector's listener can still complete a connection that its exit then resets, once the
  // request's bytes have left. Every other event is delivered once.
  const auto ended = w.f->ended();
  EXPECT_EQ(ended.delivered + ended.failed, sent.size());
  EXPECT_LE(ended.failed, 2u) << testing::PrintToString(lines);
  auto got = outage.bodies();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size()) << "sent twice";
  EXPECT_GE(got.size(), ended.delivered);
  EXPECT_LE(got.size(), ended.delivered + ended.failed);
}

TEST(OutageHold, TriesTheCollectorOneRequestAtATimeWithGrowingPauses) {
  // A port that refuses: each try is one connection, seen by the listener's backlog count.
  Outage outage;
  Window w(outage.url, {.max_in_flight = 8, .outage_hold = 100});
  outage.down();
  const auto started = Clock::now();
  capture_log([&] {
    w.start(sending({.count = 20}));
    ASSERT_TRUE(w.finish(10s));
    // Three seconds of tries, watched: never more than one request out.
    std::uint64_t most = 0;
    wait_until(
        [&] {
          most = std::max(most, w.f->stats().in_flight.load());
          return Clock::now() - started > 3s;
        },
        5s, 1ms);
    EXPECT_LE(most, 1u);
  });
  const auto& s = w.f->stats();
  EXPECT_EQ(s.held.load(), 20u);
  // Each failed try was put back; none was counted as ended.
  EXPECT_EQ(w.f->ended().failed, 0u);
  // Abandoned at a stop: everything held is counted.
  std::optional<std::size_t> dropped;
  asio::post(w.ctx, [&] { dropped = w.f->abandon(); });
  ASSERT_TRUE(wait_until([&] { return dropped.has_value(); }, 5s));
  EXPECT_EQ(*dropped, 20u);
  EXPECT_EQ(s.held.load(), 0u);
}

}  // namespace
}  // namespace orvane::forward::test
