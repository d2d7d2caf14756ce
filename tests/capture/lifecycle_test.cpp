// How a running sensor ends, through the real binary in namespaces: an orderly stop on a signal
// that delivers what is pending, a second signal that ends it at once, losses in the kernel rings
// made visible, a deleted interface that ends it loudly, and the SKB-mode fallback at start-up.
#include <thread>

#include "lifecycle_rig.hpp"
#include "support/kernel.hpp"

namespace orvane::lifecycle {
namespace {

TEST(Lifecycle, StopSignalDeliversEveryPendingEventAndEndsByThatSignal) {
  ORVANE_REQUIRE_ROOT();
  struct Case {
    int sig;
    int events;
  };
  for (const Case c : {Case{SIGTERM, 500}, Case{SIGINT, 40}, Case{SIGHUP, 40}}) {
    SCOPED_TRACE(strsignal(c.sig));
    Rig r;
    ASSERT_TRUE(r.start_gate());
    ASSERT_TRUE(r.start_sensor(pending()));
    r.send(udp(8108, c.events, 2000));
    ASSERT_TRUE(r.wait_until(
        [&] { return r.counters()[ORVANE_COUNT_PACKET_EMITTED] == std::uint64_t(c.events); }, 10s));
    r.pump(200ms);
    ASSERT_TRUE(r.events().empty()) << "events went out before the stop";
    ASSERT_TRUE(r.net.xdp_attached());

    r.signal(c.sig);
    const auto raw = r.wait_end(10s);
    ASSERT_TRUE(raw.has_value()) << "the sensor did not end\n" << r.state();
    EXPECT_TRUE(WIFSIGNALED(*raw) && WTERMSIG(*raw) == c.sig) << "wait status " << *raw;
    EXPECT_EQ(r.events().size(), std::size_t(c.events));
    EXPECT_EQ(test::flush_totals(r.log()).sent, std::uint64_t(c.events));
    const auto stopped = lines_with(r.log(), " INFO sensor stopped ");
    ASSERT_EQ(stopped.size(), 1u) << r.state();
    EXPECT_EQ(field(stopped[0], "delivered"), std::uint64_t(c.events)) << stopped[0];
    EXPECT_EQ(field(stopped[0], "abandoned"), 0u) << stopped[0];
    EXPECT_FALSE(r.net.xdp_attached());
    EXPECT_EQ(r.sensor->err(), "");
    if (c.sig == SIGTERM) RecordProperty("delivered_of_500_at_sigterm", int(r.events().size()));
  }
}

TEST(Lifecycle, SecondSignalEndsTheStopAtOnce) {
  ORVANE_REQUIRE_ROOT();
  Rig r;
  ASSERT_TRUE(r.start_gate());
  ASSERT_TRUE(r.start_sensor(pending(60000)));
  // A stopped collector never answers: the stop would take its whole minute.
  ASSERT_EQ(::kill(r.gate->pid(), SIGSTOP), 0);
  r.send(udp(8108, 20, 1000));
  ASSERT_TRUE(r.wait_until([&] { return r.counters()[ORVANE_COUNT_PACKET_EMITTED] == 20u; }, 10s));
  r.signal(SIGTERM);
  EXPECT_FALSE(r.wait_end(500ms).has_value()) << "the stop did not wait for the collector";
  const auto second = Clock::now();
  r.signal(SIGINT);
  const auto raw = r.wait_end(5s);
  ASSERT_TRUE(raw.has_value()) << r.state();
  EXPECT_LT(Clock::now() - second, 1s);
  EXPECT_TRUE(WIFSIGNALED(*raw) && WTERMSIG(*raw) == SIGINT) << "wait status " << *raw;
  EXPECT_TRUE(lines_with(r.log(), "sensor stopped").empty());
  ASSERT_EQ(::kill(r.gate->pid(), SIGCONT), 0);
}

TEST(Lifecycle, KernelRingLossesAreLoggedAndAddUpToWhatTheProbeRefused) {
  ORVANE_REQUIRE_ROOT();
  Rig r;
  // A millisecond per answer: the flood brings more than the collector takes, the channel fills
  // and the rings overflow.
  ASSERT_TRUE(r.start_gate({"--hold-ms", "1"}));
  ASSERT_TRUE(r.start_sensor({"--batch-size", "50", "--flush-interval-ms", "100"}));
  const auto quiet = [&] {
    const auto c = r.counters();
    return r.events().size() == c[ORVANE_COUNT_PACKET_EMITTED] + c[ORVANE_COUNT_SECURITY_EMITTED];
  };
  r.send(tcp(9999, 200, 200, "FPU"));  // at a pace the rings take: no loss, no line
  ASSERT_TRUE(r.wait_until(quiet, 30s)) << r.state();
  ASSERT_EQ(r.counters()[ORVANE_COUNT_SECURITY_DROPPED], 0u);
  r.pump(10500ms);  // a whole reporting period
  EXPECT_TRUE(lines_with(r.log(), "records lost").empty()) << r.state();

  r.send(tcp(9999, 6000, 3000, "FPU"));
  ASSERT_TRUE(r.wait_until(quiet, 60s)) << r.state();
  // The kernel reports a ring's losses with the next record it writes there: one more record
  // of each kind on every CPU brings them all out.
  for (int cpu = 0; cpu < static_cast<int>(std::thread::hardware_concurrency()); ++cpu) {
    r.send(tcp(9999, 1, 0, "FPU"), cpu);
    r.send(udp(8108, 1, 0), cpu);
  }
  ASSERT_TRUE(r.wait_until(quiet, 30s)) << r.state();
  const auto counts = r.counters();  // while the program is still attached
  r.signal(SIGTERM);
  ASSERT_TRUE(r.wait_end(15s).has_value()) << r.state();

  const auto lines = lines_with(r.log(), " WARN records lost in the kernel rings ");
  std::uint64_t packet = 0, security = 0;
  for (const auto& line : lines) {
    packet += field(line, "packet").value_or(0);
    security += field(line, "security").value_or(0);
  }
  EXPECT_GT(counts[ORVANE_COUNT_SECURITY_DROPPED], 0u) << "the flood never overflowed a ring";
  EXPECT_EQ(security, counts[ORVANE_COUNT_SECURITY_DROPPED]) << r.state();
  EXPECT_EQ(packet, counts[ORVANE_COUNT_PACKET_DROPPED]);
  // At most one line per period while the losses go on; the last one may come with the stop.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_GE(test::line_time_us(lines[i]) - test::line_time_us(lines[i - 1]), 9'900'000);
  }
  // Reported before the stop's own line.
  ASSERT_FALSE(lines.empty());
  EXPECT_LT(r.log().find(lines.back()), r.log().find("sensor stopped"));
  RecordProperty("security_lost", static_cast<int>(security));
  RecordProperty("warn_lines", static_cast<int>(lines.size()));
}

TEST(Lifecycle, DeletedInterfaceEndsTheSensorWithTheReportAfterDelivering) {
  ORVANE_REQUIRE_ROOT();
  Rig r;
  ASSERT_TRUE(r.start_gate());
  ASSERT_TRUE(r.start_sensor(pending()));
  r.send(udp(8108, 5, 100));
  ASSERT_TRUE(r.wait_until([&] { return r.counters()[ORVANE_COUNT_PACKET_EMITTED] == 5u; }, 10s));
  r.pump(200ms);

  const auto deleted = Clock::now();
  const auto del = test::run_process(
      {"/usr/bin/ip", "-n", r.net.sensor_ns(), "link", "del", NetnsPair::kSensorIf}, {});
  ASSERT_EQ(del.status, 0) << del.err;
  const auto raw = r.wait_end(3s);
  ASSERT_TRUE(raw.has_value()) << "the sensor went on without its interface\n" << r.state();
  EXPECT_LT(Clock::now() - deleted, 1s);
  EXPECT_TRUE(WIFEXITED(*raw) && WEXITSTATUS(*raw) == 1) << "wait status " << *raw;
  EXPECT_EQ(r.sensor->err(),
            "Error: capture ended on veth-s\n\nCaused by:\n    the interface was deleted\n");
  EXPECT_EQ(r.events().size(), 5u);
  const auto stopped = lines_with(r.log(), " INFO sensor stopped ");
  ASSERT_EQ(stopped.size(), 1u) << r.state();
  EXPECT_EQ(field(stopped[0], "delivered"), 5u);
  EXPECT_EQ(field(stopped[0], "abandoned"), 0u);
}

// A veth with a 9000-byte MTU refuses native XDP; the generic mode takes the probe instead.
TEST(Lifecycle, NativeAttachRefusedFallsBackToSkbModeAndDelivers) {
  ORVANE_REQUIRE_ROOT();
  Rig r;
  ASSERT_TRUE(r.net.ok()) << r.net.error();
  for (const auto& argv :
       {r.net.in_sensor({"/usr/bin/ip", "link", "set", NetnsPair::kSensorIf, "mtu", "9000"}),
        r.net.in_peer({"/usr/bin/ip", "link", "set", NetnsPair::kPeerIf, "mtu", "9000"})}) {
    const auto set = test::run_process(argv, {});
    ASSERT_EQ(set.status, 0) << set.err;
  }
  ASSERT_TRUE(r.start_gate());
  ASSERT_TRUE(r.start_sensor({"--batch-size", "5", "--flush-interval-ms", "100"}));
  const auto warn = lines_with(r.log(), " WARN native XDP attach failed (");
  ASSERT_EQ(warn.size(), 1u) << r.state();
  EXPECT_NE(warn[0].find("), retrying SKB mode"), std::string::npos) << warn[0];
  EXPECT_EQ(lines_with(r.log(), " INFO attached orvane_xdp (SKB mode) to veth-s").size(), 1u);
  EXPECT_LT(r.log().find(warn[0]), r.log().find("attached orvane_xdp (SKB mode)"));

  r.send(udp(8108, 5, 100));
  ASSERT_TRUE(r.wait_until([&] { return test::flush_totals(r.log()).sent == 5; }, 10s))
      << r.state();
  EXPECT_EQ(r.events().size(), 5u);
}

}  // namespace
}  // namespace orvane::lifecycle
