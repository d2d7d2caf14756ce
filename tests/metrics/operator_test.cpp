// What an operator sees of the running sensor, through the real binary in namespaces: a log
// reader that stops reading costs log lines but no events, and the metrics endpoint is read by a
// real Prometheus server.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "capture/sensor_harness.hpp"
#include "support/kernel.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::Child;
using test::NetnsPair;
using Clock = std::chrono::steady_clock;

constexpr const char* kSecret = "operator-secret";
constexpr const char* kGateListen = "127.0.0.1:18090";
constexpr const char* kGateUrl = "http://127.0.0.1:18090";
constexpr const char* kMetricsListen = "127.0.0.1:19464";
constexpr const char* kDroppedLine =
    " WARN log lines dropped while standard output was blocked dropped=";

// Waits until `done()` holds or `limit` passes, calling `tick` (which reads a child's output)
// between checks.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                const std::function<void()>& tick) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    tick();
  }
  return true;
}

// The namespaces, devgate on the sensor's loopback, and a temporary directory for the rest.
class Ground {
 public:
  NetnsPair net;  // first: the processes inside it go before it does
  std::unique_ptr<Child> gate;
  std::unique_ptr<Child> sensor;
  const std::filesystem::path dir;

  Ground()
      : dir(std::filesystem::temp_directory_path() /
            ("orvane-operator-" + std::to_string(getpid()) + "-" + std::to_string(counter_++))) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~Ground() {
    sensor.reset();
    gate.reset();
    std::filesystem::remove_all(dir);
  }

  std::string record() const { return (dir / "record.jsonl").string(); }

  ::testing::AssertionResult start_gate(const std::vector<std::string>& extra = {}) {
    if (!net.ok()) return ::testing::AssertionFailure() << net.error();
    std::vector<std::string> argv{ORVANE_DEVGATE_BIN, "--listen", kGateListen,
                                  "--hmac-secret",    kSecret,    "--record",
                                  record(),           "--quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    gate = std::make_unique<Child>(net.in_sensor(argv), test::Env{});
    if (!gate->wait_for_stdout("listening on http://", 5000)) {
      return ::testing::AssertionFailure() << "devgate: " << gate->out() << gate->err();
    }
    return ::testing::AssertionSuccess();
  }

  std::vector<std::string> sensor_argv(const std::vector<std::string>& extra) const {
    std::vector<std::string> argv{ORVANE_SENSOR_BIN,
                                  "-i",
                                  NetnsPair::kSensorIf,
                                  "--gate-url",
                                  kGateUrl,
                                  "--hmac-secret",
                                  kSecret,
                                  "--batch-size",
                                  "100",
                                  "--flush-interval-ms",
                                  "200",
                                  "--ports",
                                  "8108"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return net.in_sensor(argv);
  }

  static test::Env sensor_env() {
    return {{"ORVANE_EBPF_OBJ", ORVANE_EBPF_OBJ_PATH}, {"NO_COLOR", "1"}};
  }

  ::testing::AssertionResult start_sensor(const std::vector<std::string>& extra = {}) {
    sensor = std::make_unique<Child>(sensor_argv(extra), sensor_env());
    if (!sensor->wait_for_stdout("eBPF program loaded on veth-s", 10000)) {
      return ::testing::AssertionFailure() << sensor->out() << sensor->err();
    }
    return ::testing::AssertionSuccess();
  }

  // Sends `count` UDP packets to port 8108 from the peer; the sender's own output is read, the
  // sensor's is not.
  ::testing::AssertionResult send_udp(int count, int rate) {
    Child sender(
        net.in_peer({"/usr/bin/python3", ORVANE_TRAFFIC_SCRIPT, "udp", NetnsPair::kSensorAddr,
                     "8108", std::to_string(count), std::to_string(rate), "16"}),
        test::Env{});
    std::optional<int> status;
    const auto deadline = Clock::now() + 60s;
    while (!(status = sender.poll_exit()) && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    if (!status) return ::testing::AssertionFailure() << "the sender did not finish";
    if (*status != 0) return ::testing::AssertionFailure() << sender.err();
    return ::testing::AssertionSuccess();
  }

  std::size_t delivered() const { return test::recorded_events(record()).size(); }

  // `argv` run in the sensor's namespace, its standard output.
  std::string in_sensor_ns(const std::vector<std::string>& argv) const {
    return test::run_process(net.in_sensor(argv), {}, 10000).out;
  }

 private:
  static inline int counter_ = 0;
};

// Standard output on a pipe that nobody reads while 2,000 events flow: every event reaches the
// collector, and once the pipe is read again one line says how many log lines were dropped.
TEST(Operator, StalledLogReaderCostsLinesNotEvents) {
  ORVANE_REQUIRE_ROOT();
  Ground g;
  // A long reason makes every event a warning line of about a kilobyte: far more than the pipe
  // and the log queue hold together.
  ASSERT_TRUE(g.start_gate({"--alert-port", "8108", "--reason", std::string(1000, 'r')}));
  ASSERT_TRUE(g.start_sensor());
  constexpr std::size_t kEvents = 2000;
  ASSERT_TRUE(g.send_udp(kEvents, 1000));
  // Only the collector's record is read meanwhile, never the sensor's output.
  const bool all = wait_until([&] { return g.delivered() >= kEvents; }, 60s,
                              [] { std::this_thread::sleep_for(100ms); });
  EXPECT_TRUE(all) << g.delivered() << " of " << kEvents << " delivered";
  EXPECT_EQ(g.delivered(), kEvents);

  ASSERT_TRUE(g.sensor->wait_for_stdout(kDroppedLine, 20000))
      << g.sensor->err() << g.sensor->out().size() << " bytes, "
      << test::lines_with(g.sensor->out(), "OrvaneGate verdict").size() << " verdict lines\n"
      << g.sensor->out().substr(0, 3000);
  // The rest of that line, up to its end.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto at = g.sensor->out().find(kDroppedLine);
        return g.sensor->out().find('\n', at) != std::string::npos;
      },
      5s, [&] { g.sensor->wait_for_stdout("\x01", 50); }));
  const auto lines = test::lines_with(g.sensor->out(), kDroppedLine);
  ASSERT_EQ(lines.size(), 1u) << g.sensor->err();
  const std::uint64_t dropped =
      std::stoull(lines[0].substr(lines[0].find(kDroppedLine) + std::string(kDroppedLine).size()));
  // Lines queued before the notice still follow it. Every verdict line is either written or
  // counted (the count also holds other lines).
  const auto shown = [&] { return test::lines_with(g.sensor->out(), "OrvaneGate verdict").size(); };
  EXPECT_TRUE(wait_until([&] { return shown() + dropped >= kEvents; }, 10s,
                         [&] { g.sensor->wait_for_stdout("\x01", 50); }))
      << shown() << " shown, " << dropped << " dropped";
  EXPECT_LT(shown(), kEvents);
  const std::string& out = g.sensor->out();
  // Written lines are whole: each starts with its timestamp.
  for (const auto& line : test::lines_with(out, "OrvaneGate verdict")) {
    EXPECT_GE(test::line_time_us(line), 0) << line;
  }
  EXPECT_EQ(g.sensor->err(), "");
}

std::optional<double> query_value(const std::string& body) {
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || j.value("status", "") != "success") return std::nullopt;
  const auto& result = j["data"]["result"];
  if (!result.is_array() || result.size() != 1) return std::nullopt;
  return std::stod(result[0]["value"][1].get<std::string>());
}

// A real Prometheus server scrapes the sensor every second; its query API then shows the
// number of events the collector got. The endpoint serves /metrics only.
TEST(Operator, PrometheusScrapesTheDeliveredCount) {
  ORVANE_REQUIRE_ROOT();
  Ground g;
  ASSERT_TRUE(g.start_gate());
  ASSERT_TRUE(g.start_sensor({"--metrics-listen", kMetricsListen}));
  constexpr std::size_t kEvents = 50;
  ASSERT_TRUE(g.send_udp(kEvents, 500));
  ASSERT_TRUE(wait_until([&] { return g.delivered() >= kEvents; }, 20s,
                         [&] { g.sensor->wait_for_stdout("\x01", 100); }))
      << g.delivered();

  const std::string metrics_url = std::string("http://") + kMetricsListen;
  EXPECT_EQ(g.in_sensor_ns({"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                            metrics_url + "/other"}),
            "404");
  const std::string scrape =
      g.in_sensor_ns({"/usr/bin/curl", "-sS", "-i", metrics_url + "/metrics"});
  EXPECT_NE(scrape.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"),
            std::string::npos)
      << scrape;
  EXPECT_NE(scrape.find("\norvane_requests_total{outcome=\"sent\"} 50\n"), std::string::npos)
      << scrape;

  {
    std::ofstream config(g.dir / "prometheus.yml");
    config << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
              "scrape_configs:\n  - job_name: orvane-sensor\n    static_configs:\n"
              "      - targets: ['"
           << kMetricsListen << "']\n";
  }
  Child prometheus(g.net.in_sensor({"/usr/bin/prometheus",
                                    "--config.file=" + (g.dir / "prometheus.yml").string(),
                                    "--storage.tsdb.path=" + (g.dir / "data").string(),
                                    "--web.listen-address=127.0.0.1:19090"}),
                   test::Env{});
  const std::string query =
      "http://127.0.0.1:19090/api/v1/"
      "query?query=orvane_requests_total%7Bjob%3D%22orvane-sensor%22%2Coutcome%3D%22sent%22%7D";
  std::optional<double> seen;
  const bool shown = wait_until(
      [&] {
        seen = query_value(g.in_sensor_ns({"/usr/bin/curl", "-sS", "--max-time", "2", query}));
        return seen && *seen == static_cast<double>(kEvents);
      },
      45s,
      [&] {
        prometheus.wait_for_stdout("\x01", 250);  // keeps its log pipes flowing
        g.sensor->wait_for_stdout("\x01", 1);
      });
  EXPECT_TRUE(shown) << (seen ? std::to_string(*seen) : "no answer") << "\n"
                     << prometheus.err().substr(0, 4000);
}

// A metrics address that cannot be bound ends start-up with the fatal report and status 1.
TEST(Operator, MetricsAddressInUseIsAFatalStartUpError) {
  ORVANE_REQUIRE_ROOT();
  Ground g;
  ASSERT_TRUE(g.start_gate());
  const auto r = test::run_process(g.sensor_argv({"--metrics-listen", kGateListen}),
                                   Ground::sensor_env(), 15000);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find(std::string("Error: cannot serve metrics on ") + kGateListen),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Address already in use"), std::string::npos) << r.err;
  EXPECT_FALSE(g.net.xdp_attached());
}

}  // namespace
}  // namespace orvane
