// The limit per source and the bans through the real sensor, probe and collector, checked
// against the probe's own map, read by the test.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <optional>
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

// The sensor on port 8108 with a limit of 10 records a second per source (a burst of 20) and its
// metrics served; `more` added.
test::SensorRun per_source_limit(std::vector<std::string> more) {
  std::vector<std::string> args{"--ports",        "8108", "--source-rate",    "10",
                                "--source-burst", "20",   "--metrics-listen", kMetricsListen};
  args.insert(args.end(), more.begin(), more.end());
  return {.args = std::move(args)};
}

// What the suppression lines have said of `ip` so far, summed.
std::uint64_t suppressed_lines(const SensorRig& rig, const std::string& ip) {
  std::uint64_t sum = 0;
  for (const std::string& line :
       rig.log_lines("WARN records suppressed for a source ip=" + ip + " ")) {
    sum += test::field(line, "suppressed").value_or(0);
  }
  return sum;
}

// One source over IPv4 and the same peer over IPv6 flood a monitored port; each is held to its
// burst plus its rate, and every packet the probe saw is emitted, suppressed or refused, exactly.
// The IPv6 source is its /64.
TEST(Safeguards, LimitPerSourceHoldsEachSourceAndAccountsForEveryRecord) {
  ORVANE_REQUIRE_ROOT();
  SensorRig rig;
  ASSERT_TRUE(rig.start_gate({"--quiet"}));
  ASSERT_TRUE(rig.start_sensor(per_source_limit({"--max-in-flight", "8"})));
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
    return suppressed_lines(rig, NetnsPair::kPeerAddr) + suppressed_lines(rig, "2001:2::/64");
  };
  ASSERT_TRUE(
      rig.wait_until([&] { return lines_total() >= c[ORVANE_COUNT_PACKET_SUPPRESSED]; }, 15s))
      << rig.state();
  EXPECT_EQ(suppressed_lines(rig, NetnsPair::kPeerAddr), kV4 - from_v4);
  EXPECT_EQ(lines_total(), c[ORVANE_COUNT_PACKET_SUPPRESSED]);
  EXPECT_EQ(rig.metric(kMetricsListen,
                       "orvane_records_suppressed_total{kind=\"packet\",limit=\"source\"}"),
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
  EXPECT_EQ(rig.metric(kMetricsListen, "orvane_bans_total"), 1u);
  EXPECT_EQ(rig.metric(kMetricsListen, "orvane_banned_packets_dropped_total"),
            c[ORVANE_COUNT_BANNED_DROPPED]);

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
  EXPECT_EQ(rig.metric(kMetricsListen, "orvane_bans_total"), 0u);
}

// Events the collector got from each source address.
std::map<std::string, std::uint64_t> events_by_source(const SensorRig& rig) {
  std::map<std::string, std::uint64_t> by;
  for (const auto& e : rig.events()) by[e["src_ip"].get<std::string>()] += 1;
  return by;
}

// One attacker rotates through the addresses of its /64: one source, held to one burst and
// rate, every record accounted for; and the first time it is held back is said within a second,
// not at the next loss report, ten seconds on.
TEST(Safeguards, ASourceRotatingThroughItsSlash64IsOneSource) {
  ORVANE_REQUIRE_ROOT();
  SensorRig rig;
  ASSERT_TRUE(rig.start_gate({"--quiet"}));
  ASSERT_TRUE(rig.start_sensor(per_source_limit({"--max-in-flight", "8"})));
  constexpr int kFrames = 2000;
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.send(
      {test::frames({.src = "2001:2::/64", .port = 8108, .count = kFrames, .rate = 2000})}));
  const auto sent = std::chrono::steady_clock::now();
  // Said at once: well before the first loss report could come.
  ASSERT_TRUE(rig.wait_for_log("WARN records suppressed for a source ip=2001:2::/64 ", 5s))
      << rig.state();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
  ASSERT_TRUE(rig.wait_until([&] { return rig.settled(); }, 20s)) << rig.state();

  const auto c = rig.counters();
  EXPECT_EQ(c[ORVANE_COUNT_PACKET_EMITTED] + c[ORVANE_COUNT_PACKET_SUPPRESSED] +
                c[ORVANE_COUNT_PACKET_DROPPED],
            std::uint64_t{kFrames});
  const double seconds = std::chrono::duration<double>(sent - began).count();
  const auto delivered = rig.events().size();
  EXPECT_EQ(delivered, c[ORVANE_COUNT_PACKET_EMITTED]);
  EXPECT_GE(delivered, 20u);
  EXPECT_LE(delivered, static_cast<std::size_t>(20 + 10 * (seconds + 1)));
  // The stop says what the last report had not: the lines then add up to the probe's count.
  EXPECT_EQ(rig.stop_sensor(SIGTERM).status, 128 + SIGTERM) << rig.state();
  EXPECT_EQ(suppressed_lines(rig, "2001:2::/64"), c[ORVANE_COUNT_PACKET_SUPPRESSED]);
}

// A flood from random forged sources meets the total budget; ten quiet sources the probe knew
// before the flood get every event through, and the flood gets at most the budget.
TEST(Safeguards, TotalBudgetHoldsAForgedFloodAndLetsKnownSourcesThrough) {
  ORVANE_REQUIRE_ROOT();
  SensorRig rig;
  ASSERT_TRUE(rig.start_gate({"--quiet"}));
  ASSERT_TRUE(rig.start_sensor(
      per_source_limit({"--total-rate", "100", "--total-burst", "200", "--max-in-flight", "16"})));
  const auto quiet = [](int i) { return "198.18.0." + std::to_string(10 + i); };
  std::vector<test::Traffic> known;
  for (int i = 0; i < 10; ++i)
    known.push_back(test::frames({.src = quiet(i), .port = 8108, .count = 1}));
  ASSERT_TRUE(rig.send(known));
  ASSERT_TRUE(rig.wait_until([&] { return rig.settled(); }, 10s)) << rig.state();

  constexpr int kFlood = 6000, kQuiet = 10;
  std::vector<test::Traffic> senders{
      test::frames({.src = "10.0.0.0/8", .port = 8108, .count = kFlood, .rate = 3000})};
  for (int i = 0; i < 10; ++i) {
    senders.push_back(test::frames({.src = quiet(i), .port = 8108, .count = kQuiet, .rate = 5}));
  }
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.send(senders));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  ASSERT_TRUE(rig.wait_until([&] { return rig.settled(); }, 30s)) << rig.state();

  const auto by = events_by_source(rig);
  std::uint64_t from_quiet = 0, from_flood = 0;
  for (const auto& [ip, n] : by) (ip.starts_with("10.") ? from_flood : from_quiet) += n;
  EXPECT_EQ(from_quiet, 10u * (kQuiet + 1));
  EXPECT_LE(from_flood, static_cast<std::uint64_t>(200 + 100 * (seconds + 1)));
  const auto c = rig.counters();
  EXPECT_EQ(c[ORVANE_COUNT_PACKET_EMITTED] + c[ORVANE_COUNT_PACKET_DROPPED] +
                c[ORVANE_COUNT_PACKET_SUPPRESSED] + c[ORVANE_COUNT_PACKET_OVER_TOTAL],
            std::uint64_t{kFlood + 10 * (kQuiet + 1)});
  ASSERT_TRUE(rig.wait_for_log("WARN records held back by the total budget", 5s)) << rig.state();
  EXPECT_EQ(rig.metric(kMetricsListen,
                       "orvane_records_suppressed_total{kind=\"packet\",limit=\"total\"}"),
            c[ORVANE_COUNT_PACKET_OVER_TOTAL]);
}

// Forged packets "from" the host's default gateways and name servers, answered "block": no ban,
// one refusal line each, counted; a neighbour's address is banned as before.
TEST(Safeguards, ForgedPacketsFromTheGatewayAndTheNameServersBanNothing) {
  ORVANE_REQUIRE_ROOT();
  SensorRig rig;
  const std::string ns = rig.net().sensor_ns();
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"route", "add", "default", "via", "198.18.0.254"},
           {"-6", "route", "add", "default", "via", "2001:2:0:1::fe", "dev", "veth-s", "onlink"}}) {
    std::vector<std::string> ip = {"/usr/bin/ip", "-n", ns};
    ip.insert(ip.end(), argv.begin(), argv.end());
    ASSERT_EQ(test::run_process(ip, {}).status, 0);
  }
  // What `ip netns exec` shows the sensor as /etc/resolv.conf; removed with the namespace.
  ASSERT_EQ(test::run_process({"/bin/sh", "-c",
                               "mkdir -p /etc/netns/" + ns +
                                   " && printf 'nameserver 198.18.0.53\\nnameserver "
                                   "2001:2:0:2::53\\n' > /etc/netns/" +
                                   ns + "/resolv.conf"},
                              {})
                .status,
            0);
  ASSERT_TRUE(rig.start_gate({"--verdict", "block", "--quiet"}));
  ASSERT_TRUE(rig.start_sensor({.args = {"--ports", "8108", "--enforce-block", "--batch-size", "1",
                                         "--metrics-listen", kMetricsListen}}));
  const std::string forged[] = {"198.18.0.254", "2001:2:0:1::fe", "198.18.0.53", "2001:2:0:2::53"};
  std::vector<test::Traffic> senders;
  for (const std::string& src : forged) {
    senders.push_back(test::frames({.src = src, .port = 8108, .count = 3}));
  }
  senders.push_back(test::frames({.src = "198.18.0.77", .port = 8108, .count = 1}));
  ASSERT_TRUE(rig.send(senders));
  ASSERT_TRUE(rig.wait_until([&] { return rig.settled() && rig.received().size() >= 13; }, 10s))
      << rig.state();
  ASSERT_TRUE(rig.wait_for_log("INFO source banned ip=198.18.0.77 ", 5s)) << rig.state();
  EXPECT_EQ(rig.log_lines("source banned").size(), 1u);
  for (const auto& [src, why] : {std::pair{forged[0], "a default gateway of this host"},
                                 std::pair{forged[1], "a default gateway of this host"},
                                 std::pair{forged[2], "a name server of this host"},
                                 std::pair{forged[3], "a name server of this host"}}) {
    EXPECT_EQ(
        rig.log_lines("WARN block verdict not enforced ip=" + src + " why=\"" + why + "\"").size(),
        1u)
        << src;
  }
  EXPECT_EQ(rig.metric(kMetricsListen, "orvane_bans_total"), 1u);
  EXPECT_EQ(rig.metric(kMetricsListen, "orvane_bans_active"), 1u);
  EXPECT_EQ(rig.metric(kMetricsListen, "orvane_bans_refused_total{reason=\"gateway\"}"), 6u);
  EXPECT_EQ(rig.metric(kMetricsListen, "orvane_bans_refused_total{reason=\"name server\"}"), 6u);

  // Their packets still make events.
  const auto before = rig.counters();
  ASSERT_TRUE(rig.send({test::frames({.src = forged[0], .port = 8108, .count = 2})}));
  const auto after = rig.counters();
  EXPECT_EQ(after[ORVANE_COUNT_PACKET_EMITTED] - before[ORVANE_COUNT_PACKET_EMITTED], 2u);
  EXPECT_EQ(after[ORVANE_COUNT_BANNED_DROPPED], 0u);
}

// A banned source's scans to any port make no record, no request, no verdict and no line: they
// are dropped in the kernel and counted there.
TEST(Safeguards, ABannedSourcesScansCostNothing) {
  ORVANE_REQUIRE_ROOT();
  SensorRig rig;
  ASSERT_TRUE(rig.start_gate({"--block-ip", NetnsPair::kPeerAddr, "--reason", "scan", "--quiet"}));
  ASSERT_TRUE(
      rig.start_sensor({.args = {"--ports", "8108", "--enforce-block", "--batch-size", "1"}}));
  ASSERT_TRUE(rig.send({test::udp(8108, 1)}));
  ASSERT_TRUE(rig.wait_for_log("INFO source banned ip=198.18.0.2 ", 5s)) << rig.state();
  ASSERT_TRUE(rig.wait_until([&] { return rig.settled(); }, 5s)) << rig.state();
  const auto at_ban = rig.counters();
  const std::size_t received = rig.received().size();
  const std::size_t lines = rig.log_lines("WARN").size() + rig.log_lines("INFO").size();

  constexpr int kScans = 300;
  ASSERT_TRUE(rig.send({test::frames({.src = NetnsPair::kPeerAddr,
                                      .port = 9999,
                                      .count = kScans,
                                      .rate = 1000,
                                      .tcp_flags = "FPU"})}));
  rig.pump(300ms);
  const auto c = rig.counters();
  EXPECT_EQ(c[ORVANE_COUNT_BANNED_DROPPED] - at_ban[ORVANE_COUNT_BANNED_DROPPED],
            std::uint64_t{kScans});
  EXPECT_EQ(c[ORVANE_COUNT_SECURITY_EMITTED], at_ban[ORVANE_COUNT_SECURITY_EMITTED]);
  EXPECT_EQ(rig.received().size(), received);
  EXPECT_EQ(rig.log_lines("WARN").size() + rig.log_lines("INFO").size(), lines);
}

}  // namespace
}  // namespace orvane
