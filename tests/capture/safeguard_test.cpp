// The limit per source and the bans through the real sensor, probe and collector, checked
// against the probe's own map, read by the test.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>

#include "support/kernel.hpp"
#include "support/rig.hpp"
#include "support/wait.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::NetnsPair;
using test::SensorRig;

constexpr const char* kMetricsListen = "127.0.0.1:19466";

// What the suppression lines have said of `ip` so far, summed.
std::uint64_t suppressed_lines(const SensorRig& rig, const std::string& ip) {
  std::uint64_t sum = 0;
  for (const std::string& line :
       rig.log_lines("WARN records suppressed for a source ip=" + ip + " ")) {
    sum += test::field(line, "suppressed").value_or(0);
  }
  return sum;
}

// One metric's value, as the endpoint tells it.
std::optional<std::uint64_t> metric(SensorRig& rig, const std::string& sample) {
  const auto r =
      test::run_process(rig.net().in_sensor({"/usr/bin/curl", "-sS", "--max-time", "2",
                                             std::string("http://") + kMetricsListen + "/metrics"}),
                        {});
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(sample + " ")) return std::stoull(line.substr(sample.size() + 1));
  }
  return std::nullopt;
}

// One source over IPv4 and the same peer over IPv6 flood a monitored port; each is held to its
// burst plus its rate, and every packet the probe saw is emitted, suppressed or refused, exactly.
TEST(Safeguards, LimitPerSourceHoldsEachSourceAndAccountsForEveryRecord) {
  ORVANE_REQUIRE_ROOT();
  SensorRig rig;
  ASSERT_TRUE(rig.start_gate({"--quiet"}));
  ASSERT_TRUE(
      rig.start_sensor({.args = {"--ports", "8108", "--source-rate", "10", "--source-burst", "20",
                                 "--max-in-flight", "8", "--metrics-listen", kMetricsListen}}));
  constexpr int kV4 = 2000, kV6 = 500;
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.send({test::udp(8108, kV4, 2000), test::udp6(8108, kV6, 500)}));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  ASSERT_TRUE(rig.wait_until([&] { return rig.settled(); }, 20s)) << rig.state();

  const auto c = rig.counters();
  EXPECT_EQ(c[ORVANE_COUNT_PACKET_EMITTED] + c[ORVANE_COUNT_PACKET_SUPPRESSED] +
                c[ORVANE_COUNT_PACKET_DROPPED],
            std::uint64_t{kV4 + kV6});
  EXPECT_EQ(c[ORVANE_COUNT_BANNED_DROPPED], 0u);
  ASSERT_EQ(c[ORVANE_COUNT_PACKET_DROPPED], 0u);  // so far below the rings' room

  // Each source: at least its burst, at most its burst and its rate over the time it sent.
  const auto events = rig.events();
  std::uint64_t from_v4 = 0, from_v6 = 0;
  for (const auto& e : events) {
    if (e["src_ip"] == NetnsPair::kPeerAddr) ++from_v4;
    if (e["src_ip"] == NetnsPair::kPeerAddr6) ++from_v6;
  }
  EXPECT_EQ(from_v4 + from_v6, c[ORVANE_COUNT_PACKET_EMITTED]);
  const auto bound = static_cast<std::uint64_t>(20 + 10 * (seconds + 1));
  for (const std::uint64_t n : {from_v4, from_v6}) {
    EXPECT_GE(n, 20u);
    EXPECT_LE(n, bound);
  }

  // The suppression lines, one per source and loss period, add up to the probe's count, and the
  // metric says the same.
  const auto lines_total = [&] {
    return suppressed_lines(rig, NetnsPair::kPeerAddr) +
           suppressed_lines(rig, NetnsPair::kPeerAddr6);
  };
  ASSERT_TRUE(
      rig.wait_until([&] { return lines_total() >= c[ORVANE_COUNT_PACKET_SUPPRESSED]; }, 15s))
      << rig.state();
  EXPECT_EQ(suppressed_lines(rig, NetnsPair::kPeerAddr), kV4 - from_v4);
  EXPECT_EQ(lines_total(), c[ORVANE_COUNT_PACKET_SUPPRESSED]);
  EXPECT_EQ(metric(rig, "orvane_records_suppressed_total{kind=\"packet\"}"),
            c[ORVANE_COUNT_PACKET_SUPPRESSED]);
}

// A burst is exactly what --source-burst says: a source sending at once gets that many records
// through and no more (its rate adds one a second, far too slow to count here).
TEST(Safeguards, BurstLetsExactlyThatManyRecordsThrough) {
  ORVANE_REQUIRE_ROOT();
  SensorRig rig;
  ASSERT_TRUE(rig.start_gate({"--quiet"}));
  ASSERT_TRUE(
      rig.start_sensor({.args = {"--ports", "8108", "--source-rate", "1", "--source-burst", "5"}}));
  ASSERT_TRUE(rig.send({test::udp(8108, 12)}));
  ASSERT_TRUE(rig.wait_until([&] { return rig.settled(); }, 10s)) << rig.state();
  const auto c = rig.counters();
  EXPECT_EQ(c[ORVANE_COUNT_PACKET_EMITTED], 5u);
  EXPECT_EQ(c[ORVANE_COUNT_PACKET_SUPPRESSED], 7u);
  EXPECT_EQ(rig.events().size(), 5u);
}

// The collector says "block" for the peer: one Info line, then its packets to the monitored port
// are dropped in the kernel (counted there, no record, no request), until the ban's time is up.
TEST(Safeguards, BlockVerdictBansTheSourceUntilItsTimeIsUp) {
  ORVANE_REQUIRE_ROOT();
  SensorRig rig;
  ASSERT_TRUE(rig.start_gate({"--block-ip", NetnsPair::kPeerAddr, "--reason", "flood", "--quiet"}));
  ASSERT_TRUE(
      rig.start_sensor({.args = {"--ports", "8108", "--enforce-block", "--ban-seconds", "2",
                                 "--batch-size", "1", "--metrics-listen", kMetricsListen}}));
  ASSERT_TRUE(rig.send({test::udp(8108, 1)}));
  ASSERT_TRUE(rig.wait_for_log("INFO source banned ip=198.18.0.2 seconds=2 reason=\"flood\"", 5s))
      << rig.state();
  const auto at_ban = rig.counters();
  const std::size_t received_at_ban = rig.received().size();

  ASSERT_TRUE(rig.send({test::udp(8108, 300, 1000)}));
  auto c = rig.counters();
  EXPECT_EQ(c[ORVANE_COUNT_BANNED_DROPPED] - at_ban[ORVANE_COUNT_BANNED_DROPPED], 300u);
  EXPECT_EQ(c[ORVANE_COUNT_PACKET_EMITTED], at_ban[ORVANE_COUNT_PACKET_EMITTED]);
  rig.pump(300ms);
  EXPECT_EQ(rig.received().size(), received_at_ban);
  EXPECT_EQ(rig.log_lines("source banned").size(), 1u);
  EXPECT_EQ(metric(rig, "orvane_bans_total"), 1u);
  EXPECT_EQ(metric(rig, "orvane_banned_packets_dropped_total"), c[ORVANE_COUNT_BANNED_DROPPED]);

  // The ban ends in the kernel by itself: a packet is reported again (and banned again).
  ASSERT_TRUE(rig.wait_until(
      [&] {
        (void)rig.send({test::udp(8108, 1)});
        return rig.counters()[ORVANE_COUNT_PACKET_EMITTED] > at_ban[ORVANE_COUNT_PACKET_EMITTED];
      },
      6s))
      << rig.state();
}

// Addresses no verdict may ban: the operator's list, and the built-in ones. One Warn per
// address, however often the collector repeats itself, and the traffic keeps flowing.
TEST(Safeguards, NeverBanListRefusesTheBanWithOneWarn) {
  ORVANE_REQUIRE_ROOT();
  SensorRig rig;
  ASSERT_TRUE(rig.start_gate({"--verdict", "block", "--quiet"}));
  ASSERT_TRUE(rig.start_sensor(
      {.args = {"--ports", "8108", "--enforce-block", "--never-ban", "198.18.0.0/15, 2001:2::/48",
                "--metrics-listen", kMetricsListen}}));
  ASSERT_TRUE(rig.send({test::udp(8108, 20), test::udp6(8108, 20)}));
  ASSERT_TRUE(rig.wait_until([&] { return rig.settled() && rig.received().size() >= 40; }, 10s))
      << rig.state();
  EXPECT_EQ(
      rig.log_lines("WARN block verdict not enforced ip=198.18.0.2 why=\"listed in --never-ban\"")
          .size(),
      1u);
  EXPECT_EQ(
      rig.log_lines("WARN block verdict not enforced ip=2001:2::2 why=\"listed in --never-ban\"")
          .size(),
      1u);
  EXPECT_EQ(rig.log_lines("source banned").size(), 0u);
  EXPECT_EQ(rig.counters()[ORVANE_COUNT_BANNED_DROPPED], 0u);
  EXPECT_EQ(metric(rig, "orvane_bans_total"), 0u);
}

}  // namespace
}  // namespace orvane
