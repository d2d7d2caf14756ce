// The whole pipeline in namespaces: traffic from a peer, the real probe on the sensor's veth,
// and the development collector on the sensor's loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "orvane_records.h"
#include "sensor_harness.hpp"
#include "support/kernel.hpp"
#include "support/netns.hpp"
#include "support/probe_counters.hpp"
#include "support/process.hpp"

namespace orvane {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using test::Child;
using test::NetnsPair;
using test::probe_counters;
using test::recorded_events;

constexpr const char* kSecret = "S3cr3tVALUE";

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A sensor with its collector, both inside the sensor's namespace.
struct Pipeline {
  NetnsPair net;
  std::string record = "/tmp/orvane-pipeline-" + std::to_string(getpid()) + ".log";
  std::unique_ptr<Child> gate;
  std::unique_ptr<Child> sensor;

  ~Pipeline() { std::remove(record.c_str()); }

  ::testing::AssertionResult start(const std::string& ports, const std::string& interval_ms) {
    if (!net.ok()) return ::testing::AssertionFailure() << net.error();
    std::remove(record.c_str());
    gate = std::make_unique<Child>(
        net.in_sensor({ORVANE_DEVGATE_BIN, "--listen", "127.0.0.1:0", "--hmac-secret", kSecret,
                       "--alert-port", "8080", "--record", record, "--quiet"}),
        test::Env{});
    if (!gate->wait_for_stdout("listening on http://", 5000)) {
      return ::testing::AssertionFailure() << "devgate: " << gate->err();
    }
    std::smatch m;
    const std::string out = gate->out();
    if (!std::regex_search(out, m, std::regex(R"(listening on (http://127\.0\.0\.1:\d+))"))) {
      return ::testing::AssertionFailure() << out;
    }
    sensor = std::make_unique<Child>(
        net.in_sensor({ORVANE_SENSOR_BIN, "-i", NetnsPair::kSensorIf, "--gate-url", m[1].str(),
                       "--hmac-secret", kSecret, "--ports", ports, "--flush-interval-ms",
                       interval_ms, "--batch-size", "50"}),
        test::Env{{"ORVANE_EBPF_OBJ", ORVANE_EBPF_OBJ_PATH}, {"NO_COLOR", "1"}});
    if (!sensor->wait_for_stdout("eBPF program loaded on veth-s", 10000)) {
      return ::testing::AssertionFailure() << sensor->out() << sensor->err();
    }
    return ::testing::AssertionSuccess();
  }

  void send(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", ORVANE_TRAFFIC_SCRIPT};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = test::run_process(net.in_peer(argv), {}, 60000);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Waits until devgate holds `count` events (or the time runs out) and returns them.
  std::vector<json> wait_for_events(std::size_t count, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<json> got = recorded_events(record);
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      got = recorded_events(record);
    }
    return got;
  }
};

TEST(Pipeline, MonitoredTrafficAndScansReachTheCollector) {
  ORVANE_REQUIRE_ROOT();
  Pipeline p;
  ASSERT_TRUE(p.start("8108,5353", "100"));

  // Nobody else may read the secret from the running sensor's command line.
  const std::string cmdline = read_text("/proc/" + std::to_string(p.sensor->pid()) + "/cmdline");
  EXPECT_NE(cmdline.find("--hmac-secret"), std::string::npos);
  EXPECT_EQ(cmdline.find(kSecret), std::string::npos);

  p.send({"udp", NetnsPair::kSensorAddr, "8108", "3", "100", "32"});
  p.send({"udp", NetnsPair::kSensorAddr, "9999", "3", "100", "32"});  // not monitored
  p.send({"tcp", NetnsPair::kSensorAddr, "5353", "2", "100", "S"});
  p.send({"tcp", NetnsPair::kSensorAddr, "9999", "1", "0", "FPU"});  // XMAS scan probe
  const std::vector<json> events = p.wait_for_events(6);
  std::this_thread::sleep_for(300ms);  // anything extra would arrive by now
  const std::vector<json> all = recorded_events(p.record);
  ASSERT_EQ(all.size(), 6u) << p.sensor->out();

  int udp = 0, tcp = 0, security = 0;
  for (const json& e : all) {
    EXPECT_EQ(e["src_ip"], NetnsPair::kPeerAddr) << e;
    EXPECT_GT(e["ts"].get<std::uint64_t>(), 0u);
    if (e["iface"] == "sivrel-filter") {
      ++security;
      EXPECT_EQ(e, json::parse(R"({"ts":)" + e["ts"].dump() +
                               R"(,"src_ip":"198.18.0.2","dst_port":8080,"proto":"tcp",)"
                               R"("tcp_flags":0,"pkt_size":0,"ttl":0,"iface":"sivrel-filter"})"));
    } else if (e["proto"] == "udp") {
      ++udp;
      EXPECT_EQ(e["dst_port"], 8108);
      EXPECT_EQ(e["tcp_flags"], 0);
      EXPECT_EQ(e["pkt_size"], 14 + 20 + 8 + 32);
      EXPECT_EQ(e["ttl"], 64);
      EXPECT_EQ(e["iface"], "unknown");
    } else {
      ++tcp;
      EXPECT_EQ(e["proto"], "tcp");
      EXPECT_EQ(e["dst_port"], 5353);
      EXPECT_EQ(e["tcp_flags"], 0x02);
      EXPECT_EQ(e["pkt_size"], 14 + 20 + 20);
      EXPECT_EQ(e["ttl"], 64);
    }
  }
  EXPECT_EQ(udp, 3);
  EXPECT_EQ(tcp, 2);
  EXPECT_EQ(security, 1);

  for (const char* line :
       {" INFO [SIVREL_SECURITY_EVENT] src_ip=198.18.0.2 event_type=3\n",
        " WARN OrvaneGate verdict ip=198.18.0.2 port=8080 verdict=\"alert\" reason=\"devgate "
        "rule\"\n",
        " INFO flush complete sent="}) {
    EXPECT_TRUE(p.sensor->wait_for_stdout(line, 3000)) << line << p.sensor->out();
  }
  const std::string& out = p.sensor->out();
  EXPECT_EQ(out.find(kSecret), std::string::npos);
}

TEST(Pipeline, EveryEmittedRecordIsDelivered) {
  ORVANE_REQUIRE_ROOT();
  Pipeline p;
  ASSERT_TRUE(p.start("8108", "50"));
  constexpr std::size_t kPackets = 2000;
  p.send({"udp", NetnsPair::kSensorAddr, "8108", std::to_string(kPackets), "1000", "16"});
  const std::vector<json> events = p.wait_for_events(kPackets, 30s);
  std::this_thread::sleep_for(300ms);
  std::string error;
  const auto counters = test::probe_counters(p.net.sensor_ns(), NetnsPair::kSensorIf, error);
  ASSERT_TRUE(counters) << error;
  EXPECT_EQ((*counters)[ORVANE_COUNT_PACKET_DROPPED], 0u);
  EXPECT_EQ((*counters)[ORVANE_COUNT_PACKET_EMITTED], kPackets);
  EXPECT_EQ(recorded_events(p.record).size(), (*counters)[ORVANE_COUNT_PACKET_EMITTED]);
}

// The default probe declares room for a few hundred ports; a longer list (duplicates included)
// is monitored whole.
TEST(Pipeline, PortListLongerThanTheProbesMapIsMonitoredWhole) {
  ORVANE_REQUIRE_ROOT();
  std::string ports = "20000,20000";
  for (int port = 20001; port <= 23000; ++port) ports += "," + std::to_string(port);
  Pipeline p;
  ASSERT_TRUE(p.start(ports, "50"));
  p.send({"udp", NetnsPair::kSensorAddr, "20000", "1", "0", "8"});
  p.send({"udp", NetnsPair::kSensorAddr, "23000", "1", "0", "8"});
  p.send({"udp", NetnsPair::kSensorAddr, "23001", "1", "0", "8"});  // just past the list
  p.wait_for_events(2);
  std::this_thread::sleep_for(300ms);
  std::vector<int> got;
  for (const json& e : recorded_events(p.record)) got.push_back(e["dst_port"].get<int>());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{20000, 23000})) << p.sensor->out();
}

}  // namespace
}  // namespace orvane
