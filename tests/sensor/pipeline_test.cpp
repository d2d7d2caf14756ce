// The whole pipeline in namespaces: traffic from a peer, the real probe on the sensor's veth,
// and the development collector on the sensor's loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "orvane_records.h"
#include "support/kernel.hpp"
#include "support/rig.hpp"

namespace orvane {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using test::connect6;
using test::NetnsPair;
using test::tcp;
using test::tcp6;
using test::udp;
using test::udp6;

constexpr const char* kSecret = "S3cr3tVALUE";

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A sensor with its collector, both inside the sensor's namespace.
struct Pipeline : test::SensorRig {
  Pipeline() : SensorRig(kSecret) {}

  ::testing::AssertionResult start(const std::string& ports, const std::string& interval_ms,
                                   const std::vector<std::string>& more = {},
                                   const std::string& probe = ORVANE_EBPF_OBJ_PATH) {
    const auto gate = start_gate({"--alert-port", "8080"});
    if (!gate) return gate;
    std::vector<std::string> args{"--ports",   ports,          "--flush-interval-ms",
                                  interval_ms, "--batch-size", "50"};
    args.insert(args.end(), more.begin(), more.end());
    return start_sensor({.args = std::move(args), .env = {{"ORVANE_EBPF_OBJ", probe}}});
  }

  // How many lines of the log end with `text`.
  std::size_t lines_ending(std::string_view text) const {
    std::size_t n = 0;
    for (const std::string& line : log_lines(text)) n += line.ends_with(text) ? 1 : 0;
    return n;
  }

  // Each body the collector got, after its timestamp (which must be there and not 0), with the
  // number of times it came.
  std::map<std::string, int> bodies_after_ts() const {
    std::map<std::string, int> bodies;
    for (const test::Received& r : received()) {
      const std::string ts = json::parse(r.body)["ts"].dump();
      const std::string head = R"({"ts":)" + ts + ",";
      EXPECT_TRUE(r.body.starts_with(head) && ts != "0") << r.body;
      ++bodies[r.body.substr(std::min(head.size(), r.body.size()))];
    }
    return bodies;
  }

  // Waits until the probe has emitted `count` records and each has ended in the log, so that
  // the collector holds all it will ever get.
  bool wait_for_all(std::uint64_t count, std::chrono::milliseconds limit = 10s) {
    return wait_until(
        [&] {
          const auto c = counters();
          return c[ORVANE_COUNT_PACKET_EMITTED] + c[ORVANE_COUNT_SECURITY_EMITTED] >= count &&
                 settled();
        },
        limit);
  }
};

TEST(Pipeline, MonitoredTrafficAndScansReachTheCollector) {
  ORVANE_REQUIRE_ROOT();
  Pipeline p;
  ASSERT_TRUE(p.start("8108,5353", "100"));

  // Nobody else may read the secret from the running sensor's command line.
  const std::string cmdline = read_text("/proc/" + std::to_string(p.sensor().pid()) + "/cmdline");
  EXPECT_NE(cmdline.find("--hmac-secret"), std::string::npos);
  EXPECT_EQ(cmdline.find(kSecret), std::string::npos);

  ASSERT_TRUE(p.send({udp(8108, 3, 100, 32)}));
  ASSERT_TRUE(p.send({udp(9999, 3, 100, 32)}));  // not monitored
  ASSERT_TRUE(p.send({tcp(5353, 2, 100, "S")}));
  ASSERT_TRUE(p.send({tcp(9999, 1, 0, "FPU")}));  // XMAS scan probe
  EXPECT_TRUE(p.wait_for_all(6)) << p.state();
  const std::vector<json> all = p.events();
  ASSERT_EQ(all.size(), 6u) << p.log();

  int udps = 0, tcps = 0, security = 0;
  for (const json& e : all) {
    EXPECT_EQ(e["src_ip"], NetnsPair::kPeerAddr) << e;
    EXPECT_GT(e["ts"].get<std::uint64_t>(), 0u);
    if (e["iface"] == "sivrel-filter") {
      ++security;
      EXPECT_EQ(e, json::parse(R"({"ts":)" + e["ts"].dump() +
                               R"(,"src_ip":"198.18.0.2","dst_port":8080,"proto":"tcp",)"
                               R"("tcp_flags":0,"pkt_size":0,"ttl":0,"iface":"sivrel-filter"})"));
    } else if (e["proto"] == "udp") {
      ++udps;
      EXPECT_EQ(e["dst_port"], 8108);
      EXPECT_EQ(e["tcp_flags"], 0);
      EXPECT_EQ(e["pkt_size"], 14 + 20 + 8 + 32);
      EXPECT_EQ(e["ttl"], 64);
      EXPECT_EQ(e["iface"], "unknown");
    } else {
      ++tcps;
      EXPECT_EQ(e["proto"], "tcp");
      EXPECT_EQ(e["dst_port"], 5353);
      EXPECT_EQ(e["tcp_flags"], 0x02);
      EXPECT_EQ(e["pkt_size"], 14 + 20 + 20);
      EXPECT_EQ(e["ttl"], 64);
    }
  }
  EXPECT_EQ(udps, 3);
  EXPECT_EQ(tcps, 2);
  EXPECT_EQ(security, 1);

  for (const char* line :
       {" INFO [SIVREL_SECURITY_EVENT] src_ip=198.18.0.2 event_type=3\n",
        " WARN OrvaneGate verdict ip=198.18.0.2 port=8080 verdict=\"alert\" reason=\"devgate "
        "rule\"\n",
        " INFO flush complete sent="}) {
    EXPECT_TRUE(p.wait_for_log(line, 3s)) << line << p.log();
  }
  EXPECT_EQ(p.log().find(kSecret), std::string::npos);
}

TEST(Pipeline, EveryEmittedRecordIsDelivered) {
  ORVANE_REQUIRE_ROOT();
  Pipeline p;
  ASSERT_TRUE(p.start("8108", "50"));
  constexpr std::size_t kPackets = 2000;
  ASSERT_TRUE(p.send({udp(8108, kPackets, 1000, 16)}));
  EXPECT_TRUE(p.wait_for_all(kPackets, 30s)) << p.state();
  const auto counters = p.counters();
  EXPECT_EQ(counters[ORVANE_COUNT_PACKET_DROPPED], 0u);
  EXPECT_EQ(counters[ORVANE_COUNT_PACKET_EMITTED], kPackets);
  EXPECT_EQ(p.received().size(), counters[ORVANE_COUNT_PACKET_EMITTED]);
}

// The default probe declares room for a few hundred ports; a longer list (duplicates included)
// is monitored whole.
TEST(Pipeline, PortListLongerThanTheProbesMapIsMonitoredWhole) {
  ORVANE_REQUIRE_ROOT();
  std::string ports = "20000,20000";
  for (int port = 20001; port <= 23000; ++port) ports += "," + std::to_string(port);
  Pipeline p;
  ASSERT_TRUE(p.start(ports, "50"));
  // Sent first, so that were it taken, it would be among the first two records.
  ASSERT_TRUE(p.send({udp(23001, 1, 0, 8)}));  // just past the list
  ASSERT_TRUE(p.send({udp(20000, 1, 0, 8)}));
  ASSERT_TRUE(p.send({udp(23000, 1, 0, 8)}));
  EXPECT_TRUE(p.wait_for_all(2)) << p.state();
  std::vector<int> got;
  for (const json& e : p.events()) got.push_back(e["dst_port"].get<int>());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{20000, 23000})) << p.log();
}

// IPv6 takes the same road: the exact bodies, the security line and verdict, and the records
// counted with their IPv4 kind.
TEST(Pipeline, Ipv6TrafficAndScansReachTheCollector) {
  ORVANE_REQUIRE_ROOT();
  Pipeline p;
  constexpr const char* kMetrics = "127.0.0.1:19466";
  ASSERT_TRUE(p.start("8108,5353", "100", {"--metrics-listen", kMetrics}));
  ASSERT_TRUE(p.send({udp6(8108, 3, 100, 32)}));
  ASSERT_TRUE(p.send({udp6(9999, 3, 100, 32)}));  // not monitored
  ASSERT_TRUE(p.send({connect6(5353, 2, 100)}));
  ASSERT_TRUE(p.send({connect6(9999, 2, 100)}));   // not monitored
  ASSERT_TRUE(p.send({tcp6(9999, 1, 0, "FPU")}));  // XMAS scan probe
  EXPECT_TRUE(p.wait_for_all(6)) << p.state();
  ASSERT_EQ(p.received().size(), 6u) << p.log();

  // Frames: Ethernet 14, IPv6 40, then UDP 8 + 32, or a SYN of the peer's stack with its usual
  // 20 bytes of options (MSS, SACK permitted, timestamps, window scale).
  const std::map<std::string, int> expected{
      {R"("src_ip":"2001:2::2","dst_port":8108,"proto":"udp","tcp_flags":0,"pkt_size":94,)"
       R"("ttl":64,"iface":"unknown"})",
       3},
      {R"("src_ip":"2001:2::2","dst_port":5353,"proto":"tcp","tcp_flags":2,"pkt_size":94,)"
       R"("ttl":64,"iface":"unknown"})",
       2},
      {R"("src_ip":"2001:2::2","dst_port":8080,"proto":"tcp","tcp_flags":0,"pkt_size":0,)"
       R"("ttl":0,"iface":"sivrel-filter"})",
       1},
  };
  EXPECT_EQ(p.bodies_after_ts(), expected) << p.log();

  EXPECT_EQ(p.lines_ending(" INFO [SIVREL_SECURITY_EVENT] src_ip=2001:2::2 event_type=3"), 1u)
      << p.log();
  EXPECT_TRUE(
      p.wait_for_log(" WARN OrvaneGate verdict ip=2001:2::2 port=8080 verdict=\"alert\" "
                     "reason=\"devgate rule\"\n",
                     3s))
      << p.log();

  const std::string scrape = p.http_get(kMetrics, "/metrics").out;
  EXPECT_NE(scrape.find("\norvane_records_read_total{kind=\"packet\"} 5\n"), std::string::npos)
      << scrape;
  EXPECT_NE(scrape.find("\norvane_records_read_total{kind=\"security\"} 1\n"), std::string::npos)
      << scrape;
}

// A probe object made before IPv6, with only the IPv4 arrays, starts as it always did and
// captures IPv4; IPv6 traffic passes it unseen.
TEST(Pipeline, ProbeWithOnlyTheIpv4ArraysStillCapturesIpv4) {
  ORVANE_REQUIRE_ROOT();
  Pipeline p;
  ASSERT_TRUE(p.start("8108", "100", {}, ORVANE_FIXTURE_IPV4_PROBE));
  ASSERT_TRUE(p.send({udp6(8108, 2, 100, 32), tcp6(9999, 1, 0, "FPU")}));
  ASSERT_TRUE(p.send({udp(8108, 2, 100, 32), tcp(9999, 1, 0, "FPU")}));
  EXPECT_TRUE(p.wait_for_all(3)) << p.state();
  const auto counters = p.counters();
  EXPECT_EQ(counters[ORVANE_COUNT_PACKET_EMITTED], 2u);
  EXPECT_EQ(counters[ORVANE_COUNT_SECURITY_EMITTED], 1u);

  const std::map<std::string, int> expected{
      {R"("src_ip":"198.18.0.2","dst_port":8108,"proto":"udp","tcp_flags":0,"pkt_size":74,)"
       R"("ttl":64,"iface":"unknown"})",
       2},
      {R"("src_ip":"198.18.0.2","dst_port":8080,"proto":"tcp","tcp_flags":0,"pkt_size":0,)"
       R"("ttl":0,"iface":"sivrel-filter"})",
       1},
  };
  EXPECT_EQ(p.bodies_after_ts(), expected) << p.log();
  EXPECT_EQ(p.lines_ending(" INFO [SIVREL_SECURITY_EVENT] src_ip=198.18.0.2 event_type=3"), 1u)
      << p.log();
  EXPECT_EQ(p.log().find("EVENTS6"), std::string::npos) << p.log();
  EXPECT_EQ(p.error_lines(), 0u) << p.log();
}

}  // namespace
}  // namespace orvane
