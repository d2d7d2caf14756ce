// Nothing a metrics client does holds the sensor: not its stop, not its descriptors, not its
// delivery. The clients are sockets of the test's own, made inside the sensor's namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "metrics/server.hpp"
#include "support/kernel.hpp"
#include "support/rig.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::SensorRig;

constexpr int kMetricsPort = 19467;
const std::string kMetricsListen = "127.0.0.1:" + std::to_string(kMetricsPort);

// `count` connections to the metrics port, made by a thread that joins the namespace `ns` (the
// sockets stay in it). Connecting does not wait: a connection the listener never takes stays
// pending, as a client's would.
std::vector<UniqueFd> connect_in(const std::string& ns, std::size_t count) {
  std::vector<UniqueFd> fds;
  std::thread([&] {
    const UniqueFd netns(open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    if (!netns || setns(netns.get(), CLONE_NEWNET) != 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(kMetricsPort);
    for (std::size_t i = 0; i < count; ++i) {
      UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      if (!fd) break;
      (void)connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      fds.push_back(std::move(fd));
    }
  }).join();
  return fds;
}

std::size_t open_fds(int pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Two clients that each send a byte every half second, for as long as the test runs.
class Dribblers {
 public:
  explicit Dribblers(const std::string& ns) : fds_(connect_in(ns, 2)) {
    thread_ = std::thread([this] {
      const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
      for (std::size_t i = 0; !stop_; i = (i + 1) % request.size()) {
        for (const auto& fd : fds_) (void)send(fd.get(), &request[i], 1, MSG_NOSIGNAL);
        for (int t = 0; t < 10 && !stop_; ++t) std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~Dribblers() {
    stop_ = true;
    thread_.join();
  }
  std::size_t size() const { return fds_.size(); }

 private:
  std::vector<UniqueFd> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const std::vector<std::string> kSensorArgs{
    "--ports", "8108", "--flush-interval-ms", "100", "--metrics-listen", kMetricsListen};

// How long a stop with nothing pending takes from SIGTERM to the end, with or without clients
// dribbling bytes into the metrics port meanwhile.
Clock::duration stop_length(SensorRig& rig, bool with_dribblers) {
  EXPECT_TRUE(rig.start_sensor({.args = kSensorArgs}));
  std::optional<Dribblers> dribblers;
  if (with_dribblers) {
    dribblers.emplace(rig.net().sensor_ns());
    EXPECT_EQ(dribblers->size(), 2u);
    rig.pump(1200ms);  // both are in the middle of a request
  }
  const auto signalled = Clock::now();
  const test::ProcessResult end = rig.stop_sensor(SIGTERM, 60s);
  const auto took = Clock::now() - signalled;
  EXPECT_EQ(end.status, 128 + SIGTERM) << rig.state();
  EXPECT_NE(end.out.find(" sensor stopped "), std::string::npos);
  return took;
}

TEST(MetricsClients, SlowClientsDoNotHoldTheStop) {
  ORVANE_REQUIRE_ROOT();
  SensorRig rig;
  ASSERT_TRUE(rig.start_gate());
  const auto alone = stop_length(rig, false);
  const auto dribbled = stop_length(rig, true);
  EXPECT_LT(dribbled, alone + 1s) << "alone " << alone / 1ms << " ms, with slow clients "
                                  << dribbled / 1ms << " ms";
}

// A stop that has events to deliver to a collector that holds each answer for 5 s: a second
// signal ends it at once, slow metrics clients or not.
TEST(MetricsClients, SecondSignalEndsAStopAtOnce) {
  ORVANE_REQUIRE_ROOT();
  SensorRig rig;
  ASSERT_TRUE(rig.start_gate({"--hold-ms", "5000"}));
  std::vector<std::string> args = kSensorArgs;
  args.insert(args.end(), {"--batch-size", "1", "--stop-timeout-ms", "30000"});
  ASSERT_TRUE(rig.start_sensor({.args = args}));
  Dribblers dribblers(rig.net().sensor_ns());
  ASSERT_TRUE(rig.send({test::udp(8108, 5)}));
  ASSERT_TRUE(
      rig.wait_until([&] { return rig.counters()[ORVANE_COUNT_PACKET_EMITTED] == 5; }, 10s));
  ASSERT_TRUE(rig.sensor().signal(SIGTERM));
  rig.pump(1s);
  ASSERT_TRUE(rig.sensor_running()) << "the stop should still be waiting for the collector";
  const auto second = Clock::now();
  const test::ProcessResult end = rig.stop_sensor(SIGINT, 10s);
  const auto took = Clock::now() - second;
  EXPECT_EQ(end.status, 128 + SIGINT) << rig.state();
  EXPECT_LT(took, 1s) << took / 1ms << " ms";
}

// ~1,500 connections that never send anything: the sensor's descriptors stay near where they
// were, it keeps delivering (also over a new connection to a restarted collector), and /metrics
// answers once the few held connections have met their deadline.
TEST(MetricsClients, ManyIdleConnectionsTakeNoDescriptors) {
  ORVANE_REQUIRE_ROOT();
  // The test holds the client ends itself.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GE(limit.rlim_cur, 2048u);

  SensorRig rig;
  ASSERT_TRUE(rig.start_gate());
  ASSERT_TRUE(rig.start_sensor({.args = kSensorArgs}));
  ASSERT_TRUE(rig.send({test::udp(8108, 10)}));
  ASSERT_TRUE(rig.wait_for_records(10, 10s)) << rig.state();
  const int pid = rig.sensor().pid();
  const std::size_t before = open_fds(pid);

  std::vector<UniqueFd> idle;
  std::size_t most = before;
  for (int round = 0; round < 15; ++round) {
    auto more = connect_in(rig.net().sensor_ns(), 100);
    for (auto& fd : more) idle.push_back(std::move(fd));
    most = std::max(most, open_fds(pid));
    rig.pump(20ms);
  }
  ASSERT_EQ(idle.size(), 1500u);
  for (const auto until = Clock::now() + 3s; Clock::now() < until;) {
    most = std::max(most, open_fds(pid));
    rig.pump(50ms);
  }
  // The held connections, one being accepted and closed, and room for the collector's.
  EXPECT_LE(most, before + metrics::Server::kMaxConnections + 4)
      << "from " << before << " to " << most << " descriptors";

  ASSERT_TRUE(rig.send({test::udp(8108, 20)}));
  EXPECT_TRUE(rig.wait_for_records(30, 10s)) << rig.state();
  ASSERT_TRUE(rig.start_gate());  // a new collector: the sensor must connect again
  ASSERT_TRUE(rig.send({test::udp(8108, 20)}));
  EXPECT_TRUE(rig.wait_for_records(50, 10s)) << rig.state();
  EXPECT_EQ(rig.error_lines(), 0u) << rig.state();
  EXPECT_EQ(rig.http_status(kMetricsListen, "/metrics", 3s), "200");
  EXPECT_EQ(idle.size(), 1500u);  // all still held by the clients
}

// The sensor raises its soft limit of descriptors to the hard one at start (a service manager's
// soft limit of 1024 is low for rings, links and connections): started with a soft limit of 256,
// it runs with the hard one, and says so in process_max_fds.
TEST(MetricsClients, SoftDescriptorLimitIsRaised) {
  ORVANE_REQUIRE_ROOT();
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GT(saved.rlim_max, 256u);
  SensorRig rig;
  ASSERT_TRUE(rig.start_gate());
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);  // the sensor inherits it
  const bool started = rig.start_sensor({.args = kSensorArgs});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(started);
  std::ifstream limits("/proc/" + std::to_string(rig.sensor().pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && !line.starts_with("Max open files")) {
  }
  std::istringstream fields(line.substr(std::string("Max open files").size()));
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;
  fields >> soft >> hard;
  EXPECT_EQ(hard, saved.rlim_max) << line;
  EXPECT_EQ(soft, hard) << line;
}

}  // namespace
}  // namespace orvane
