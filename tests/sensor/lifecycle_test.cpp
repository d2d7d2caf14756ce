// How a running sensor ends, or does not, through the real binary in namespaces: an orderly stop
// on a signal that delivers what is pending, a second signal that ends it at once, losses in the
// kernel rings made visible, an interface that goes and comes back, a program detached from
// outside that ends it loudly, and the SKB-mode fallback at start-up.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/kernel.hpp"
#include "support/rig.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::NetnsPair;
using test::SensorRig;
using test::tcp;
using test::udp;
using Clock = std::chrono::steady_clock;

constexpr const char* kMetrics = "127.0.0.1:19466";

// The value of field `name` in log line `line` (an unsigned integer); nothing when absent.
using test::field;

// Nothing is flushed on its own for a minute: what is sent stays pending until the stop.
std::vector<std::string> pending(std::uint64_t stop_timeout_ms = 10000) {
  return {"--ports",
          "8108",
          "--batch-size",
          "1000",
          "--flush-interval-ms",
          "60000",
          "--stop-timeout-ms",
          std::to_string(stop_timeout_ms)};
}

// The `n` packet events sent are all in the sensor (rings, channel or buffer) and none has left.
::testing::AssertionResult all_pending(SensorRig& rig, std::uint64_t n) {
  if (!rig.wait_until([&] { return rig.counters()[ORVANE_COUNT_PACKET_EMITTED] == n; }, 10s)) {
    return ::testing::AssertionFailure()
           << "the probe emitted " << rig.counters()[ORVANE_COUNT_PACKET_EMITTED];
  }
  rig.pump(200ms);
  if (!rig.received().empty()) return ::testing::AssertionFailure() << "events left early";
  return ::testing::AssertionSuccess();
}

// The collector and the sensor started, the sensor holding `n` packet events sent at `rate` a
// second, all pending (pending()).
::testing::AssertionResult start_with_pending(SensorRig& rig, std::uint64_t n, int rate) {
  if (auto started = rig.start_gate(); !started) return started;
  if (auto started = rig.start_sensor({.args = pending()}); !started) return started;
  if (auto sent = rig.send({udp(8108, static_cast<int>(n), rate)}); !sent) return sent;
  return all_pending(rig, n) << rig.state();
}

// The one "stopping the sensor" line and the one "sensor stopped" line of the log.
struct StopLines {
  std::string stopping;
  std::string stopped;
};
::testing::AssertionResult stop_lines(SensorRig& rig, StopLines& lines) {
  const auto stopping = rig.log_lines(" INFO stopping the sensor ");
  const auto stopped = rig.log_lines(" INFO sensor stopped ");
  if (stopping.size() != 1 || stopped.size() != 1) {
    return ::testing::AssertionFailure()
           << stopping.size() << " stopping and " << stopped.size() << " stopped lines\n"
           << rig.state();
  }
  lines = {stopping[0], stopped[0]};
  return ::testing::AssertionSuccess();
}

TEST(Lifecycle, StopSignalDeliversEveryPendingEventAndEndsByThatSignal) {
  ORVANE_REQUIRE_ROOT();
  struct Case {
    int sig;
    int events;
  };
  for (const Case c : {Case{SIGTERM, 500}, Case{SIGINT, 40}, Case{SIGHUP, 40}}) {
    SCOPED_TRACE(strsignal(c.sig));
    SensorRig rig;
    ASSERT_TRUE(start_with_pending(rig, c.events, 2000));
    ASSERT_TRUE(rig.net().xdp_attached());

    ASSERT_TRUE(rig.sensor().signal(c.sig));
    const auto end = rig.wait_sensor_exit(10s);
    ASSERT_TRUE(end.has_value()) << "the sensor did not end\n" << rig.state();
    // Ended by the signal itself (the status of a process killed by it), not by an exit.
    EXPECT_EQ(end->status, 128 + c.sig) << rig.state();
    EXPECT_EQ(rig.received().size(), std::size_t(c.events));
    EXPECT_EQ(rig.totals().sent, std::uint64_t(c.events));
    StopLines stop;
    ASSERT_TRUE(stop_lines(rig, stop));
    EXPECT_NE(stop.stopping.find(std::string(" signal=SIG") + sigabbrev_np(c.sig) + " "),
              std::string::npos)
        << stop.stopping;
    EXPECT_EQ(field(stop.stopping, "pending"), std::uint64_t(c.events)) << stop.stopping;
    EXPECT_EQ(field(stop.stopping, "deadline_ms"), 10000u) << stop.stopping;
    EXPECT_EQ(field(stop.stopped, "delivered"), std::uint64_t(c.events)) << stop.stopped;
    EXPECT_EQ(field(stop.stopped, "failed"), 0u) << stop.stopped;
    EXPECT_EQ(field(stop.stopped, "abandoned"), 0u) << stop.stopped;
    EXPECT_EQ(field(stop.stopped, "lost"), 0u) << stop.stopped;
    EXPECT_LT(rig.log().find(stop.stopping), rig.log().find(stop.stopped));
    EXPECT_FALSE(rig.net().xdp_attached());
    EXPECT_EQ(end->err, "");
    if (c.sig == SIGTERM) RecordProperty("delivered_of_500_at_sigterm", int(rig.received().size()));
  }
}

// Events whose requests fail during the stop are its failed ones: neither delivered nor
// abandoned, and still part of what was pending.
TEST(Lifecycle, StopAgainstAGoneCollectorCountsEveryPendingEventAsFailed) {
  ORVANE_REQUIRE_ROOT();
  SensorRig rig;
  ASSERT_TRUE(start_with_pending(rig, 30, 1000));
  rig.kill_gate();
  const auto end = rig.stop_sensor(SIGTERM, 10s);
  EXPECT_EQ(end.status, 128 + SIGTERM) << rig.state();
  StopLines stop;
  ASSERT_TRUE(stop_lines(rig, stop));
  EXPECT_EQ(field(stop.stopping, "pending"), 30u) << stop.stopping;
  EXPECT_EQ(field(stop.stopped, "delivered"), 0u) << stop.stopped;
  EXPECT_EQ(field(stop.stopped, "failed"), 30u) << stop.stopped;
  EXPECT_EQ(field(stop.stopped, "abandoned"), 0u) << stop.stopped;
  EXPECT_EQ(rig.error_lines(), 30u);
}

// Events held through an outage are pending like any other: a stop delivers them when the
// collector is back in time, and abandons them at its deadline otherwise, the figures adding up.
TEST(Lifecycle, StopDeliversOrAbandonsWhatAnOutageHeld) {
  ORVANE_REQUIRE_ROOT();
  for (const bool back : {true, false}) {
    SCOPED_TRACE(back ? "collector back during the stop" : "collector still down");
    SensorRig rig;
    ASSERT_TRUE(rig.start_gate());
    // The deadline, when the collector comes back, is longer than the longest pause between two
    // tries of it.
    ASSERT_TRUE(rig.start_sensor(
        {.args = {"--ports", "8108", "--batch-size", "5", "--flush-interval-ms", "100",
                  "--stop-timeout-ms", back ? "6000" : "1000", "--outage-hold", "1000"}}));
    rig.kill_gate();
    ASSERT_TRUE(rig.send({udp(8108, 30, 1000)}));
    ASSERT_TRUE(
        rig.wait_for_log(" WARN OrvaneGate unreachable: holding events until it answers ", 10s))
        << rig.state();
    ASSERT_TRUE(
        rig.wait_until([&] { return rig.counters()[ORVANE_COUNT_PACKET_EMITTED] == 30u; }, 10s));
    rig.pump(500ms);  // every event flushed into the hold
    ASSERT_TRUE(rig.sensor().signal(SIGTERM));
    ASSERT_TRUE(rig.wait_for_log(" INFO stopping the sensor ", 5s)) << rig.state();
    if (back) {
      ASSERT_TRUE(rig.start_gate());
    }
    const auto end = rig.wait_sensor_exit(15s);
    ASSERT_TRUE(end.has_value()) << rig.state();
    EXPECT_EQ(end->status, 128 + SIGTERM);
    StopLines stop;
    ASSERT_TRUE(stop_lines(rig, stop));
    EXPECT_EQ(field(stop.stopping, "pending"), 30u) << stop.stopping;
    EXPECT_EQ(field(stop.stopped, "delivered"), back ? 30u : 0u) << stop.stopped;
    EXPECT_EQ(field(stop.stopped, "failed"), 0u) << stop.stopped;
    EXPECT_EQ(field(stop.stopped, "abandoned"), back ? 0u : 30u) << stop.stopped;
    EXPECT_EQ(rig.received().size(), back ? 30u : 0u);
    EXPECT_EQ(rig.error_lines(), 0u) << rig.state();
  }
}

TEST(Lifecycle, SecondSignalEndsTheStopAtOnce) {
  ORVANE_REQUIRE_ROOT();
  SensorRig rig;
  ASSERT_TRUE(rig.start_gate());
  ASSERT_TRUE(rig.start_sensor({.args = pending(60000)}));
  // A stopped collector never answers: the stop would take its whole minute.
  ASSERT_EQ(::kill(rig.gate().pid(), SIGSTOP), 0);
  ASSERT_TRUE(rig.send({udp(8108, 20, 1000)}));
  ASSERT_TRUE(
      rig.wait_until([&] { return rig.counters()[ORVANE_COUNT_PACKET_EMITTED] == 20u; }, 10s));
  ASSERT_TRUE(rig.sensor().signal(SIGTERM));
  EXPECT_FALSE(rig.wait_sensor_exit(500ms).has_value()) << "the stop did not wait";
  const auto second = Clock::now();
  ASSERT_TRUE(rig.sensor().signal(SIGINT));
  const auto end = rig.wait_sensor_exit(5s);
  ASSERT_TRUE(end.has_value()) << rig.state();
  EXPECT_LT(Clock::now() - second, 1s);
  EXPECT_EQ(end->status, 128 + SIGINT);
  EXPECT_TRUE(rig.log_lines("sensor stopped").empty());
  ASSERT_EQ(::kill(rig.gate().pid(), SIGCONT), 0);
}

// The default probe built with perf event arrays, whose full rings the kernel announces late.
TEST(Lifecycle, KernelRingLossesAreLoggedAndAddUpToWhatTheProbeRefused) {
  ORVANE_REQUIRE_ROOT();
  SensorRig rig;
  // A millisecond per answer: the flood brings more than the collector takes, the channel fills
  // and the rings overflow.
  ASSERT_TRUE(rig.start_gate({"--hold-ms", "1"}));
  ASSERT_TRUE(rig.start_sensor(
      {.args = {"--ports", "8108", "--batch-size", "50", "--flush-interval-ms", "100"},
       .env = {{"ORVANE_EBPF_OBJ", ORVANE_FIXTURE_PERF_PROBE}}}));
  const auto settled = [&] { return rig.settled(); };
  ASSERT_TRUE(rig.send({tcp(9999, 200, 200, "FPU")}));  // at a pace the rings take
  ASSERT_TRUE(rig.wait_until(settled, 30s)) << rig.state();
  ASSERT_EQ(rig.counters()[ORVANE_COUNT_SECURITY_DROPPED], 0u);
  rig.pump(10500ms);  // a whole reporting period: no loss, no line
  EXPECT_TRUE(rig.log_lines("records lost").empty()) << rig.state();

  ASSERT_TRUE(rig.send({tcp(9999, 6000, 3000, "FPU")}));
  ASSERT_TRUE(rig.wait_until(settled, 60s)) << rig.state();
  // The kernel reports a ring's losses with the next record it writes there: one more record
  // of each kind on every CPU brings them all out.
  for (int cpu = 0; cpu < static_cast<int>(std::thread::hardware_concurrency()); ++cpu) {
    for (test::Traffic t : {tcp(9999, 1, 0, "FPU"), udp(8108, 1)}) {
      t.insert(t.begin(), {"/usr/bin/taskset", "-c", std::to_string(cpu)});
      ASSERT_TRUE(rig.send({t}));
    }
  }
  ASSERT_TRUE(rig.wait_until(settled, 30s)) << rig.state();
  const auto counts = rig.counters();  // while the program is still attached
  ASSERT_TRUE(rig.wait_for_log("records lost", 11s)) << rig.state();
  ASSERT_TRUE(rig.stop_sensor(SIGTERM, 15s).status == 128 + SIGTERM) << rig.state();

  const auto lines = rig.log_lines(" WARN records lost in the kernel rings ");
  std::uint64_t packet = 0, security = 0;
  for (const auto& line : lines) {
    packet += field(line, "packet").value_or(0);
    security += field(line, "security").value_or(0);
  }
  EXPECT_GT(counts[ORVANE_COUNT_SECURITY_DROPPED], 0u) << "the flood never overflowed a ring";
  EXPECT_EQ(security, counts[ORVANE_COUNT_SECURITY_DROPPED]) << rig.state();
  EXPECT_EQ(packet, counts[ORVANE_COUNT_PACKET_DROPPED]);
  // At most one line per period while the losses go on; the last one may come with the stop.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_GE(test::line_time_us(lines[i]) - test::line_time_us(lines[i - 1]), 9'900'000);
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_LT(rig.log().find(lines.back()), rig.log().find("sensor stopped"));
  RecordProperty("security_lost", static_cast<int>(security));
  RecordProperty("warn_lines", static_cast<int>(lines.size()));
}

// The watched interface goes away and comes back, in each way an interface can: deleted and
// made again, renamed and named back, moved to another namespace and back. The sensor stays up:
// blind while it is gone (one Warn line each time, /readyz 503, orvane_capture_attached 0, no
// program left on the renamed or moved interface), and watching the interface again once it is
// back, every packet sent meanwhile delivered.
TEST(Lifecycle, InterfaceGoneAndBackIsWatchedAgain) {
  ORVANE_REQUIRE_ROOT();
  SensorRig rig;
  ASSERT_TRUE(rig.start_gate());
  ASSERT_TRUE(
      rig.start_sensor({.args = {"--ports", "8108", "--batch-size", "1", "--flush-interval-ms",
                                 "50", "--metrics-listen", kMetrics}}));
  ASSERT_TRUE(rig.send({udp(8108, 5, 500)}));
  ASSERT_TRUE(rig.wait_until([&] { return rig.received().size() == 5; }, 10s)) << rig.state();
  const std::string s = rig.net().sensor_ns(), p = rig.net().peer_ns();
  const std::string i = NetnsPair::kSensorIf;
  using Commands = std::vector<std::vector<std::string>>;
  const auto ip = [](const std::string& ns, std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/ip", "-n", ns});
    return args;
  };
  struct Way {
    const char* name;
    Commands go;
    Commands back;  // none: the veth pair made again
    const char* cause;
    const char* elsewhere;  // where the interface went, to see that nothing was left on it
  };
  const Way ways[] = {
      {"deleted", {ip(s, {"link", "del", i})}, {}, "the interface was deleted", nullptr},
      {"renamed",
       {ip(s, {"link", "set", i, "down"}), ip(s, {"link", "set", i, "name", "veth-x"})},
       {ip(s, {"link", "set", "veth-x", "name", i}), ip(s, {"link", "set", i, "up"})},
       "the interface was renamed veth-x",
       "veth-x"},
      {"deleted again", {ip(s, {"link", "del", i})}, {}, "the interface was deleted", nullptr},
      // Moved back, it has lost its address and is down.
      {"moved away",
       {ip(s, {"link", "set", i, "netns", p})},
       {ip(p, {"link", "set", i, "netns", s}), ip(s, {"addr", "add", "198.18.0.1/24", "dev", i}),
        ip(s, {"link", "set", i, "up"})},
       "moved to another",
       nullptr},
      {"deleted a third time",
       {ip(s, {"link", "del", i})},
       {},
       "the interface was deleted",
       nullptr},
  };
  const auto run = [](const Commands& commands) {
    for (const auto& argv : commands) {
      const auto r = test::run_process(argv, {});
      ASSERT_EQ(r.status, 0) << r.err;
    }
  };
  std::size_t round = 0;
  // The log has said `what` once for each round so far.
  const auto said_each_round = [&](std::string_view what) {
    return [&rig, &round, what] { return rig.log_lines(what).size() == round; };
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    ++round;
    ASSERT_NO_FATAL_FAILURE(run(way.go));
    ASSERT_TRUE(rig.wait_until(said_each_round(" WARN the watched interface is gone"), 5s))
        << rig.state();
    EXPECT_NE(rig.log_lines(" WARN the watched interface is gone").back().find(way.cause),
              std::string::npos)
        << rig.state();
    ASSERT_TRUE(rig.sensor_running()) << rig.state();
    EXPECT_EQ(rig.http_status(kMetrics, "/readyz"), "503");
    EXPECT_EQ(rig.metric(kMetrics, "orvane_capture_attached"), 0u);
    if (way.elsewhere != nullptr) {
      const auto shown = test::run_process(ip(s, {"-d", "link", "show", way.elsewhere}), {});
      EXPECT_EQ(shown.out.find("xdp"), std::string::npos) << shown.out;
    }

    if (way.back.empty()) {
      ASSERT_TRUE(rig.net().relink());
    }
    ASSERT_NO_FATAL_FAILURE(run(way.back));
    ASSERT_TRUE(rig.wait_until(said_each_round(" INFO re-attached orvane_xdp to veth-s"), 5s))
        << rig.state();
    EXPECT_TRUE(rig.net().xdp_attached());
    EXPECT_EQ(rig.http_status(kMetrics, "/readyz"), "200");
    EXPECT_EQ(rig.metric(kMetrics, "orvane_capture_attached"), 1u);
    EXPECT_EQ(rig.metric(kMetrics, "orvane_capture_reattached_total"), round);
    ASSERT_TRUE(rig.send({udp(8108, 5, 500)}));
    const std::size_t want = 5 * (round + 1);
    ASSERT_TRUE(rig.wait_until([&] { return rig.received().size() == want; }, 10s)) << rig.state();
  }
  // Every record of the probe's one program, whatever interface carried it, was delivered.
  EXPECT_EQ(rig.counters()[ORVANE_COUNT_PACKET_EMITTED], 5 * (round + 1));
  const auto end = rig.stop_sensor(SIGTERM, 10s);
  EXPECT_EQ(end.status, 128 + SIGTERM) << rig.state();
  EXPECT_EQ(end.err, "");
  EXPECT_EQ(rig.received().size(), 5 * (round + 1));
}

// A program detached from outside (`bpftool link detach`) changes nothing the kernel announces
// on the interface: the watch sees it with the interface's next notification, here an alias.
TEST(Lifecycle, ProgramDetachedFromOutsideEndsTheSensorOnceSeen) {
  ORVANE_REQUIRE_ROOT();
  SensorRig rig;
  ASSERT_TRUE(start_with_pending(rig, 5, 100));
  std::string error;
  ASSERT_TRUE(test::detach_xdp_link(rig.net().sensor_ns(), NetnsPair::kSensorIf, error)) << error;
  const auto alias = test::run_process(
      rig.net().in_sensor({"/usr/bin/ip", "link", "set", NetnsPair::kSensorIf, "alias", "x"}), {});
  ASSERT_EQ(alias.status, 0) << alias.err;
  const auto end = rig.wait_sensor_exit(5s);
  ASSERT_TRUE(end.has_value()) << "the sensor went on blind\n" << rig.state();
  EXPECT_EQ(end->status, 1);
  EXPECT_EQ(end->err,
            "Error: capture ended on veth-s\n\nCaused by:\n    the XDP program was detached from "
            "the interface\n");
  EXPECT_EQ(rig.received().size(), 5u);
  const auto stopping = rig.log_lines(" INFO stopping the sensor ");
  ASSERT_EQ(stopping.size(), 1u) << rig.state();
  EXPECT_NE(stopping[0].find(" signal=none "), std::string::npos) << stopping[0];
}

// A veth with a 9000-byte MTU refuses native XDP; the generic mode takes the probe instead.
TEST(Lifecycle, NativeAttachRefusedFallsBackToSkbModeAndDelivers) {
  ORVANE_REQUIRE_ROOT();
  SensorRig rig;
  ASSERT_TRUE(rig.net().ok()) << rig.net().error();
  for (const auto& argv :
       {rig.net().in_sensor({"/usr/bin/ip", "link", "set", NetnsPair::kSensorIf, "mtu", "9000"}),
        rig.net().in_peer({"/usr/bin/ip", "link", "set", NetnsPair::kPeerIf, "mtu", "9000"})}) {
    const auto set = test::run_process(argv, {});
    ASSERT_EQ(set.status, 0) << set.err;
  }
  ASSERT_TRUE(rig.start_gate());
  ASSERT_TRUE(rig.start_sensor(
      {.args = {"--ports", "8108", "--batch-size", "5", "--flush-interval-ms", "100"}}));
  const auto warn = rig.log_lines(" WARN native XDP attach failed (");
  ASSERT_EQ(warn.size(), 1u) << rig.state();
  EXPECT_NE(warn[0].find("), retrying SKB mode"), std::string::npos) << warn[0];
  EXPECT_EQ(rig.log_lines(" INFO attached orvane_xdp (SKB mode) to veth-s").size(), 1u);
  EXPECT_LT(rig.log().find(warn[0]), rig.log().find("attached orvane_xdp (SKB mode)"));

  ASSERT_TRUE(rig.send({udp(8108, 5, 100)}));
  ASSERT_TRUE(rig.wait_until([&] { return rig.totals().sent == 5; }, 10s)) << rig.state();
  EXPECT_EQ(rig.received().size(), 5u);
}

}  // namespace
}  // namespace orvane
