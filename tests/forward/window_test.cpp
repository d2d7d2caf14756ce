// A window of requests in flight against the development collector, and answers judged only
// when whole, against a scripted one.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "forward/forwarder.hpp"
#include "harness.hpp"
#include "support/loopback.hpp"
#include "support/sensor_log.hpp"
#include "support/wait.hpp"

namespace orvane::forward::test {
namespace {

using namespace std::chrono_literals;

// The summary lines' counts, in the order logged.
std::vector<std::pair<std::uint64_t, std::uint64_t>> summaries(const Lines& lines) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const std::string& line : lines) {
    if (const auto counts = orvane::test::flush_complete(line)) {
      out.emplace_back(counts->sent, counts->blocked);
    }
  }
  return out;
}

TEST(Window, EightInFlightAcrossBatchesAndNeverMore) {
  // Batches of 1 to 6 events, each with its own mix of blocked ones; every request is held, so
  // the window fills across batch boundaries.
  Devgate gate({"--hold-ms", "400", "--block-ip", "198.18.0.9"});
  Window w(gate.url(), 8);
  std::vector<std::string> bodies;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
  std::vector<std::vector<EbpfEvent>> batches;
  std::uint64_t ts = 0;
  for (std::uint64_t size = 1; size <= 6; ++size) {
    batches.emplace_back();
    const std::uint64_t blocked = size / 2;
    for (std::uint64_t i = 0; i < size; ++i) {
      batches.back().push_back(make_event(i < blocked ? "198.18.0.9" : "198.18.0.2", 80, ++ts));
      bodies.push_back(body_of(batches.back().back()));
    }
    expected.emplace_back(size - blocked, blocked);
  }
  std::size_t in_flight_after_first = 0;
  const Lines lines = capture_log([&] {
    w.start([&](Forwarder& f) -> asio::awaitable<void> {
      for (auto& batch : batches) {
        for (auto& e : batch) f.add(std::move(e));
        EXPECT_TRUE((co_await f.flush()).ok());
        EXPECT_TRUE(f.pending() == 0);
        EXPECT_LE(f.in_flight(), 8u);
        if (in_flight_after_first == 0) in_flight_after_first = f.in_flight();
      }
      co_await f.idle();
    });
    ASSERT_TRUE(w.finish(20s));
  });
  // The first flush came back with its request still held: it did not wait for the answer.
  EXPECT_EQ(in_flight_after_first, 1u);
  EXPECT_EQ(w.f->in_flight(), 0u);
  EXPECT_EQ(w.f->stats().in_flight.load(), 0u);
  EXPECT_EQ(w.f->ended().delivered, ts);

  std::vector<std::string> got = bodies_of(gate.received());
  std::sort(got.begin(), got.end());
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(got, bodies) << "each event exactly once";
  const auto open = gate.open_counts();
  ASSERT_EQ(open.size(), ts);
  EXPECT_EQ(*std::max_element(open.begin(), open.end()), 8u);

  // Each batch's summary counts its own events; batches may end in any order.
  auto logged = summaries(lines);
  std::sort(logged.begin(), logged.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(logged, expected) << testing::PrintToString(lines);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with(" WARN "); }),
            1 + 1 + 2 + 2 + 3);
}

TEST(Window, ConnectionsOutliveAWindowThatDrained) {
  // Two bursts with the window empty in between: the second finds the first one's connections.
  Devgate gate({"--hold-ms", "100"});
  Window w(gate.url(), 8);
  capture_log([&] {
    w.start(sending({.count = 16, .per_flush = 8, .idle = Idle::after_each_flush}));
    ASSERT_TRUE(w.finish(10s));
  });
  const auto received = gate.received();
  ASSERT_EQ(received.size(), 16u);
  std::set<std::string> first, all;
  for (std::size_t i = 0; i < received.size(); ++i) {
    if (i < 8) first.insert(received[i].conn);
    all.insert(received[i].conn);
  }
  EXPECT_EQ(first.size(), 8u) << "the first burst was held on eight connections at once";
  EXPECT_EQ(all, first) << "the second burst opened connections again";
}

// The forwarder keeps its own bound: over HTTP/1.1 libcurl would queue requests beyond its
// per-host connection limit and the collector would never see more than the window, so the
// count is watched inside the sensor.
TEST(Window, NeverMoreInFlightThanTheWindowOverHttp1) {
  Devgate gate({"--hold-ms", "200"});
  Window w(gate.url(), 2);
  std::uint64_t most = 0;
  capture_log([&] {
    w.start(sending({.count = 8, .idle = Idle::at_end}));
    EXPECT_TRUE(wait_until(
        [&] {
          most = std::max(most, w.f->stats().in_flight.load());
          return w.done.load();
        },
        10s, 1ms));
  });
  EXPECT_EQ(most, 2u);
  EXPECT_EQ(gate.received().size(), 8u);
}

// A request whose kept-alive connection is reset after the collector read it may have been
// taken: libcurl would send it again on another idle connection of the window, and it must not.
TEST(Window, ResetOnAReusedConnectionIsNotSentAgain) {
  // Four connections held open at once by the first burst; the fifth request, alone in the
  // second, is read and reset while three idle connections are there for a second attempt.
  Devgate gate({"--hold-ms", "100", "--reset-every", "5"});
  Window w(gate.url(), 4);
  const Lines lines = capture_log([&] {
    w.start([](Forwarder& f) -> asio::awaitable<void> {
      co_await add_and_flush(f, {.count = 4, .idle = Idle::at_end});
      co_await add_and_flush(f, {.first = 5, .idle = Idle::at_end});
    });
    ASSERT_TRUE(w.finish(10s));
  });
  const auto received = gate.received();
  std::set<std::string> first;
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < received.size(); ++i) {
    if (i < 4) first.insert(received[i].conn);
    bodies.push_back(received[i].body);
  }
  ASSERT_EQ(first.size(), 4u) << "the first burst was not on four connections";
  ASSERT_GE(received.size(), 5u);
  EXPECT_TRUE(first.contains(received[4].conn)) << "the reset request was on a new connection";
  std::vector<std::string> sent;
  for (std::uint64_t ts = 1; ts <= 5; ++ts)
    sent.push_back(body_of(make_event("198.18.0.2", 80, ts)));
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, sent) << "each event exactly once";
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "ERROR OrvaneGate unreachable: connection closed without an answer after "
                       "the request was sent; not sent again"),
            1)
      << testing::PrintToString(lines);
}

TEST(Window, OneInFlightSendsInOrderOneAtATime) {
  Devgate gate({"--hold-ms", "30"});
  Window w(gate.url(), 1);
  std::vector<std::string> bodies;
  const Lines lines = capture_log([&] {
    w.start(
        sending({.count = 6, .per_flush = 3, .bodies = &bodies, .after_flush = [](Forwarder& f) {
                   EXPECT_EQ(f.in_flight(), 0u) << "the flush ends with its batch";
                 }}));
    ASSERT_TRUE(w.finish(10s));
  });
  EXPECT_EQ(lines, (Lines{" INFO flush complete sent=3 blocked=0",
                          " INFO flush complete sent=3 blocked=0"}));
  EXPECT_EQ(bodies_of(gate.received()), bodies);
  EXPECT_EQ(gate.open_counts(), std::vector<std::uint64_t>(6, 1));
}

TEST(Window, CollectorKilledWithRequestsInFlight) {
  Devgate gate({"--hold-ms", "2000"});
  Window w(gate.url(), 8);
  constexpr std::uint64_t kEvents = 20;
  const Lines lines = capture_log([&] {
    w.start(sending({.count = kEvents, .idle = Idle::at_end}));
    EXPECT_TRUE(wait_until([&] { return gate.received().size() == 8; }, 10s));
    gate.kill();
    ASSERT_TRUE(w.finish(20s));
  });
  // Every event either was delivered and counted, or failed with one line; none went twice.
  std::uint64_t failed = 0;
  for (const std::string& line : lines) {
    if (line.starts_with("ERROR ")) {
      EXPECT_TRUE(line.starts_with("ERROR OrvaneGate unreachable: ")) << line;
      ++failed;
    }
  }
  std::uint64_t sent = 0;
  for (const auto& [s, b] : summaries(lines)) sent += s + b;
  EXPECT_EQ(failed + sent, kEvents) << testing::PrintToString(lines);
  EXPECT_GE(failed, 8u);  // the held ones never got their answer
  EXPECT_EQ(w.f->stats().in_flight.load(), 0u);
}

// A batch cut short at a stop's deadline says nothing of itself, even for the events of it that
// were answered before: its summary would not tell the whole batch.
TEST(Window, AbandonedBatchGetsNoSummary) {
  Devgate gate({"--hold-ms", "500"});
  Window w(gate.url(), 4);
  std::optional<std::size_t> dropped;
  const Lines lines = capture_log([&] {
    w.start(sending({.count = 6, .idle = Idle::at_end}));
    // The first four are answered; the last two are held when the stop gives up.
    ASSERT_TRUE(wait_until([&] { return gate.received().size() == 6; }, 10s));
    asio::post(w.ctx, [&] { dropped = w.f->abandon(); });
    ASSERT_TRUE(w.finish(5s));
  });
  EXPECT_EQ(dropped, 2u);
  EXPECT_EQ(w.f->ended().delivered, 4u);
  EXPECT_EQ(lines, Lines{});
}

TEST(Window, AbandonEndsRequestsInFlightAndLaterFlushesWork) {
  auto gate = std::make_unique<Devgate>(std::vector<std::string>{"--hold-ms", "30000"});
  const std::string url = gate->url();
  Window w(url, 4);
  std::optional<Status> flushed;
  std::optional<std::size_t> dropped;
  const Lines lines = capture_log([&] {
    w.start([&](Forwarder& f) -> asio::awaitable<void> {
      for (std::uint64_t ts = 1; ts <= 6; ++ts) f.add(make_event("198.18.0.2", 80, ts));
      flushed = co_await f.flush();  // waits for room: four are held
    });
    ASSERT_TRUE(wait_until([&] { return gate->received().size() == 4; }, 10s));
    asio::post(w.ctx, [&] { dropped = w.f->abandon(); });
    ASSERT_TRUE(w.finish(5s));
  });
  EXPECT_EQ(lines, Lines{});  // nothing is logged for the abandoned requests
  ASSERT_TRUE(flushed);
  EXPECT_TRUE(flushed->ok());
  EXPECT_EQ(dropped, 6u);  // four in flight, two not sent
  EXPECT_EQ(w.f->in_flight(), 0u);
  EXPECT_EQ(w.f->stats().in_flight.load(), 0u);
  EXPECT_EQ(gate->received().size(), 4u);

  // A collector that answers, at the same address: the forwarder goes on as before.
  gate.reset();
  Devgate again({"--listen", url.substr(std::string("http://").size())});
  ASSERT_EQ(again.url(), url);
  const Lines later = capture_log([&] {
    w.start(sending({.first = 7, .idle = Idle::at_end}));
    ASSERT_TRUE(w.finish(10s));
  });
  EXPECT_EQ(later, Lines{" INFO flush complete sent=1 blocked=0"});
  EXPECT_EQ(again.received().size(), 1u);
}

// A collector that plays a script: on one connection, for each request it reads, it writes the
// step's bytes and then goes on, holds the connection silent until the client hangs up, or
// closes it and stops listening (so a reconnect is refused).
class ScriptedCollector {
 public:
  enum class Then { Next, Hold, CloseAll };
  struct Step {
    std::string reply;
    Then then;
  };

  explicit ScriptedCollector(std::vector<Step> steps) : listening_(orvane::test::bind_loopback(4)) {
    thread_ = std::thread([this, steps = std::move(steps)] { play(steps); });
  }
  ~ScriptedCollector() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listening_.port); }

 private:
  bool readable(int fd, Clock::time_point deadline) {
    while (!stop_ && Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) == 1) return true;
    }
    return false;
  }

  void play(const std::vector<Step>& steps) {
    const auto deadline = Clock::now() + 15s;
    if (!readable(listening_.fd.get(), deadline)) return;
    const int fd = accept4(listening_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const timeval send_limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    std::string in;
    for (const Step& step : steps) {
      // One request: its head, then the body its Content-Length announces.
      std::size_t wanted = std::string::npos;
      while (in.size() < wanted && readable(fd, deadline)) {
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        const auto head_end = in.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        const auto cl = in.find("Content-Length: ");
        wanted = head_end + 4 + (cl < head_end ? std::stoul(in.substr(cl + 16)) : 0);
      }
      if (in.size() < wanted) break;
      in.erase(0, wanted);
      (void)!send(fd, step.reply.data(), step.reply.size(), MSG_NOSIGNAL);
      if (step.then == Then::Hold) {
        char buf[4096];
        while (readable(fd, deadline) && read(fd, buf, sizeof buf) > 0) {
        }
        break;
      }
      if (step.then == Then::CloseAll) {
        listening_.fd.reset();
        break;
      }
    }
    close(fd);
  }

  orvane::test::LoopbackPort listening_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// Flushes `events` events through `f` and says how long the flush took.
asio::awaitable<void> flush_events(Forwarder& f, std::size_t events, Clock::duration& took,
                                   std::function<void()> finished) {
  for (std::size_t s = 0; s < events; ++s) f.add(make_event("198.18.0.1", 80, s + 1));
  const auto start = Clock::now();
  EXPECT_TRUE((co_await f.flush()).ok());
  took = Clock::now() - start;
  finished();
}

TEST(Answers, JudgedOnlyWhenWhole) {
  using Then = ScriptedCollector::Then;
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\n{\"verdict\":\"allow\"}";
  const std::string timed_out = "ERROR OrvaneGate unreachable: Timeout was reached: ";
  struct Case {
    std::string name;
    std::vector<ScriptedCollector::Step> script;  // one event per step
    Lines lines;                                  // each line, or its beginning, in order
    RequestOutcome last;                          // how the last event's request ended
    bool answered;                                // whether the last one got a whole answer
  };
  const std::vector<Case> cases = {
      {"headers never end",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 19\r\n", Then::Hold}},
       {timed_out},
       RequestOutcome::Unreachable,
       false},
      {"error status, headers never end",
       {{"HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\n", Then::Hold}},
       {timed_out},
       RequestOutcome::Unreachable,
       false},
      {"giant header",
       {{"HTTP/1.1 200 OK\r\nX-Pad: " + std::string(300'000, 'a') +
             "\r\nContent-Length: 19\r\n\r\n{\"verdict\":\"block\"}",
         Then::Hold}},
       {"ERROR OrvaneGate unreachable: "},
       RequestOutcome::Unreachable,
       false},
      {"100 Continue, then nothing",
       {{"HTTP/1.1 100 Continue\r\n\r\n", Then::Hold}},
       {timed_out},
       RequestOutcome::Unreachable,
       false},
      {"102 Processing, then nothing",
       {{"HTTP/1.1 102 Processing\r\n\r\n", Then::Hold}},
       {timed_out},
       RequestOutcome::Unreachable,
       false},
      {"500 whose body never comes",
       {{"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\n", Then::Hold}},
       {"ERROR OrvaneGate HTTP 500 Internal Server Error"},
       RequestOutcome::HttpError,
       true},
      {"100 Continue, then a whole 200",
       {{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 35\r\n\r\n"
         "{\"verdict\":\"block\",\"reason\":\"scan\"}",
         Then::Next}},
       {" WARN OrvaneGate verdict ip=198.18.0.1 port=80 verdict=\"block\" reason=\"scan\"",
        " INFO flush complete sent=0 blocked=1"},
       RequestOutcome::Blocked,
       true},
      {"a whole 200",
       {{ok, Then::Next}},
       {" INFO flush complete sent=1 blocked=0"},
       RequestOutcome::Sent,
       true},
      {"a 200 cut short by a close: no verdict from half a body",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\n{\"verdict\":\"block\",\"reason\":\"x\"}",
         Then::CloseAll}},
       {},
       RequestOutcome::Unreadable,
       false},
      {"sent, connection closed, reconnect refused",
       {{ok, Then::Next}, {"", Then::CloseAll}},
       {"ERROR OrvaneGate unreachable: connection closed without an answer after the request was "
        "sent; not sent again",
        " INFO flush complete sent=1 blocked=0"},
       RequestOutcome::Unreachable,
       false},
  };

  // All at once, each through a forwarder of its own: the time-outs then cost 5 s in all.
  asio::io_context ctx;
  std::vector<std::unique_ptr<ScriptedCollector>> collectors;
  std::vector<Forwarder> forwarders;
  std::vector<Lines> got(cases.size());
  std::vector<Clock::duration> took(cases.size());
  for (const Case& c : cases) {
    collectors.push_back(std::make_unique<ScriptedCollector>(c.script));
    auto f = Forwarder::new_(ctx.get_executor(), collectors.back()->url(), std::string(kSecret));
    ASSERT_TRUE(f.ok());
    forwarders.push_back(std::move(f).value());
  }
  std::size_t finished = 0;
  const Lines lines = capture_log([&] {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      asio::co_spawn(ctx,
                     flush_events(forwarders[i], cases[i].script.size(), took[i],
                                  [&] {
                                    if (++finished == cases.size()) ctx.stop();
                                  }),
                     [](std::exception_ptr ep) {
                       if (ep) std::rethrow_exception(ep);
                     });
    }
    ctx.run_for(15s);
    EXPECT_EQ(finished, cases.size());
  });

  // Lines of different cases interleave; each case's own lines are told apart by its outcome
  // counts, and every expected line must be there once.
  std::vector<std::pair<std::string, std::string>> wanted;  // (line or its beginning, case)
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const ForwardStats& stats = forwarders[i].stats();
    EXPECT_EQ(stats.requests[static_cast<std::size_t>(c.last)].load(), 1u) << c.name;
    EXPECT_EQ(stats.duration_count.load(), c.script.size()) << c.name;
    // Only a whole answer says the collector answered; the steps before the last were whole.
    EXPECT_EQ(stats.last_answer_ns.load() != 0, c.script.size() > 1 || c.answered) << c.name;
    for (const std::string& want : c.lines) wanted.emplace_back(want, c.name);
  }
  // The longest first, so that a bare beginning never takes the line a longer one describes.
  std::stable_sort(wanted.begin(), wanted.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  Lines left = lines;
  for (const auto& [want, name] : wanted) {
    const auto it = std::find_if(left.begin(), left.end(),
                                 [&](const std::string& l) { return l.starts_with(want); });
    if (it == left.end()) {
      ADD_FAILURE() << name << ": no line " << want;
    } else {
      left.erase(it);
    }
  }
  EXPECT_EQ(left, Lines{}) << "lines no case expected";
  // An error status is decided at the end of its headers, not after the 5-second limit.
  EXPECT_LT(took[5], 4s);
}

}  // namespace
}  // namespace orvane::forward::test
