// The forwarder against collectors that push back or go away: the adaptive window finds what a
// collector serves, and the hold keeps through an outage the events that never left, sending
// each once when the collector is back.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <set>

#include "forward/forwarder.hpp"
#include "harness.hpp"
#include "support/trust.hpp"
#include "support/wait.hpp"

namespace orvane::forward {
namespace {

using namespace std::chrono_literals;
using event::EbpfEvent;
using orvane::test::wait_until;
using test::body_of;
using test::capture_log;
using test::count_starting;
using test::Devgate;
using test::field;
using test::make_event;
using test::Received;
using test::Window;
using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Keeps the window busy for `length`: batches of `batch` events one after another.
std::function<asio::awaitable<void>(Forwarder&)> steady_load(Clock::duration length,
                                                             std::size_t batch,
                                                             std::uint16_t port = 80) {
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
  // the collector's queue unserved, its TLS handshake unanswered. The doubling from 16 to 32
  // opens sixteen such connections: their requests have not left, and go out again on the
  // connections that are served instead of failing at their time limit.
  test::TempDir dir;
  const auto tls = orvane::test::make_self_signed(dir.dir());
  Devgate gate({"--tls-cert", tls.cert, "--tls-key", tls.key, "--hold-ms", "20", "--threads", "16",
                "--quiet"});
  Window w(gate.url(), {.max_in_flight = 64, .adaptive = true, .tls = {.ca_file = tls.cert}});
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
  const std::vector<std::uint64_t> late(sizes.begin() + sizes.size() / 2, sizes.end());
  EXPECT_LE(*std::max_element(late.begin(), late.end()), 17u) << testing::PrintToString(late);
  EXPECT_GE(*std::min_element(late.begin(), late.end()), 8u) << testing::PrintToString(late);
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
        while (f.stats().window.load() < 32 && ts < 5000) {
          for (int i = 0; i < 32; ++i) f.add(make_event("198.18.0.2", 80, ++ts));
          EXPECT_TRUE((co_await f.flush()).ok());
        }
        co_await f.idle();
        grown = f.stats().window.load();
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
      while (f.stats().window.load() < 16 && ts < 5000) {
        for (int i = 0; i < 16; ++i) f.add(make_event("198.18.0.2", 80, ++ts));
        EXPECT_TRUE((co_await f.flush()).ok());
      }
      co_await f.idle();
      grown = f.stats().window.load();
    });
    ASSERT_TRUE(w.finish(30s));
    ASSERT_EQ(kill(gate.pid(), SIGSTOP), 0);
    w.start([](Forwarder& f) -> asio::awaitable<void> {
      for (std::uint64_t ts = 1; ts <= 16; ++ts) f.add(make_event("198.18.0.2", 81, ts));
      EXPECT_TRUE((co_await f.flush()).ok());
      co_await f.idle();
    });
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
    std::vector<std::string> out;
    for (const auto& r : before) out.push_back(r.body);
    for (const auto& r : gate->received()) out.push_back(r.body);
    return out;
  }
};

// Events handed over one by one, `per_second`, for `length`; their bodies in `sent`.
std::function<asio::awaitable<void>(Forwarder&)> trickle(Clock::duration length, int per_second,
                                                         std::vector<std::string>& sent,
                                                         std::atomic<bool>& keep_going) {
  return [length, per_second, &sent, &keep_going](Forwarder& f) -> asio::awaitable<void> {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    const auto end = Clock::now() + length;
    std::uint64_t ts = 0;
    while (Clock::now() < end || keep_going) {
      EbpfEvent e = make_event("198.18.0.2", 80, ++ts);
      sent.push_back(body_of(e));
      f.add(std::move(e));
      EXPECT_TRUE((co_await f.flush()).ok());
      pause.expires_after(std::chrono::milliseconds(1000 / per_second));
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_await f.idle();
  };
}

TEST(OutageHold, OutageUnderSteadyTrafficLosesNothingAndSaysSoTwice) {
  Outage outage;
  Window w(outage.url, {.max_in_flight = 4, .outage_hold = 1000});
  std::vector<std::string> sent;
  std::atomic<bool> keep_going{true};
  std::uint64_t held_during = 0;
  const Lines lines = capture_log([&] {
    w.start(trickle(3s, 100, sent, keep_going));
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
  auto got = outage.bodies();
  std::sort(got.begin(), got.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size()) << "sent twice";
  EXPECT_TRUE(std::includes(sent.begin(), sent.end(), got.begin(), got.end()));
  EXPECT_GE(got.size() + errors, sent.size());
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
    w.start([&](Forwarder& f) -> asio::awaitable<void> {
      for (std::uint64_t ts = 1; ts <= 40; ++ts) {
        EbpfEvent e = make_event("198.18.0.2", 80, ts);
        sent.push_back(body_of(e));
        f.add(std::move(e));
        if (ts % 8 == 0) {
          EXPECT_TRUE((co_await f.flush()).ok());
        }
      }
    });
    ASSERT_TRUE(w.finish(10s));
    ASSERT_TRUE(wait_until([&] { return w.f->stats().hold_dropped.load() == 30; }, 10s));
    outage.up();
    ASSERT_TRUE(wait_until([&] { return outage.gate->received().size() == 10; }, 20s));
    w.start([](Forwarder& f) -> asio::awaitable<void> { co_await f.idle(); });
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
      w.start([&sent, from, n](Forwarder& f) -> asio::awaitable<void> {
        for (std::uint64_t ts = from; ts < from + n; ++ts) {
          EbpfEvent e = make_event("198.18.0.2", 80, ts);
          sent.push_back(body_of(e));
          f.add(std::move(e));
        }
        EXPECT_TRUE((co_await f.flush()).ok());
      });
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
      w.start([](Forwarder& f) -> asio::awaitable<void> { co_await f.idle(); });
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
    EXPECT_EQ(field(*line, "held"), 10u) << *line;
    EXPECT_EQ(field(*line, "delivered"), 10u) << *line;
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
    w.start([](Forwarder& f) -> asio::awaitable<void> {
      for (std::uint64_t ts = 1; ts <= 6; ++ts) f.add(make_event("198.18.0.2", 80, ts));
      EXPECT_TRUE((co_await f.flush()).ok());
    });
    ASSERT_TRUE(w.finish(10s));
    outage.gate = std::make_unique<Devgate>(
        std::vector<std::string>{"--quiet", "--answer", "502", "--listen",
                                 outage.url.substr(std::string("http://").size())});
    ASSERT_TRUE(wait_until([&] { return w.f->ended().failed >= 2; }, 10s));
    outage.gate.reset();
    outage.up();
    w.start([](Forwarder& f) -> asio::awaitable<void> { co_await f.idle(); });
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
      w.start([&c](Forwarder& f) -> asio::awaitable<void> {
        for (std::uint64_t ts = 1; ts <= c.events; ++ts) {
          f.add(make_event("198.18.0.2", 80, ts));
          if (ts % c.window == 0) {
            EXPECT_TRUE((co_await f.flush()).ok());
            co_await f.idle();
          }
        }
      });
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

TEST(OutageHold, TriesTheCollectorOneRequestAtATimeWithGrowingPauses) {
  // A port that refuses: each try is one connection, seen by the listener's backlog count.
  Outage outage;
  Window w(outage.url, {.max_in_flight = 8, .outage_hold = 100});
  outage.down();
  const auto started = Clock::now();
  capture_log([&] {
    w.start([](Forwarder& f) -> asio::awaitable<void> {
      for (std::uint64_t ts = 1; ts <= 20; ++ts) f.add(make_event("198.18.0.2", 80, ts));
      EXPECT_TRUE((co_await f.flush()).ok());
    });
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
}  // namespace orvane::forward
