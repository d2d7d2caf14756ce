// The whole pipeline in namespaces: traffic from a peer, the real probe on the sensor's veth,
// and the development collector on the sensor's loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "orvane_records.h"
#include "support/kernel.hpp"
#include "support/rig.hpp"

namespace orvane {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using test::NetnsPair;
using test::tcp;
using test::udp;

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

  ::testing::AssertionResult start(const std::string& ports, const std::string& interval_ms) {
    const auto gate = start_gate({"--alert-port", "8080"});
    if (!gate) return gate;
    return start_sensor(
        {.args = {"--ports", ports, "--flush-interval-ms", interval_ms, "--batch-size", "50"}});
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

}  // namespace
}  // namespace orvane
