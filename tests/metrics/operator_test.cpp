// What an operator sees of the running sensor, through the real binary in namespaces: a log
// reader that stops reading costs log lines but no events, and the metrics endpoint is read by a
// real Prometheus server.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/kernel.hpp"
#include "support/process.hpp"
#include "support/rig.hpp"
#include "support/sensor_log.hpp"
#include "support/wait.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::SensorRig;

constexpr const char* kMetricsListen = "127.0.0.1:19464";
constexpr std::string_view kDroppedLine =
    " WARN log lines dropped while standard output was blocked dropped=";

test::SensorRun sensor_spec(std::vector<std::string> more = {}) {
  std::vector<std::string> args{"--ports", "8108", "--batch-size", "100", "--flush-interval-ms",
                                "200"};
  args.insert(args.end(), more.begin(), more.end());
  return {.args = args};
}

// A real Prometheus server in the sensor's namespace, its API on `listen`, that scrapes the
// sensor's metrics endpoint; `settings` opens its configuration (global:, rule_files:).
std::unique_ptr<test::Child> start_prometheus(SensorRig& rig, const std::string& listen,
                                              const std::string& settings) {
  const std::string config = rig.dir().path("prometheus.yml");
  std::ofstream(config) << settings
                        << "scrape_configs:\n  - job_name: orvane-sensor\n    static_configs:\n"
                           "      - targets: ['"
                        << kMetricsListen << "']\n";
  return std::make_unique<test::Child>(
      rig.net().in_sensor({"/usr/bin/prometheus", "--config.file=" + config,
                           "--storage.tsdb.path=" + rig.dir().path("prometheus-data"),
                           "--web.listen-address=" + listen}),
      test::Env{});
}

// Reads what `fd` has for up to `timeout_ms`, appending it to `out`.
void read_some(int fd, std::string& out, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return;
  char buf[65536];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) out.append(buf, static_cast<std::size_t>(n));
}

// Standard output on a pipe that nobody reads while 2,000 events flow: every event reaches the
// collector, and once the pipe is read again one line says how many log lines were dropped.
TEST(Operator, StalledLogReaderCostsLinesNotEvents) {
  ORVANE_REQUIRE_ROOT();
  SensorRig rig;
  // A long reason makes every event a warning line of about a kilobyte: far more than the pipe
  // and the log queue hold together.
  ASSERT_TRUE(rig.start_gate({"--alert-port", "8108", "--reason", std::string(1000, 'r')}));
  ASSERT_TRUE(rig.start_sensor(sensor_spec()));
  UniqueFd held = rig.sensor().take_stdout();
  ASSERT_TRUE(held);
  std::string out = rig.log();

  constexpr std::size_t kEvents = 2000;
  ASSERT_TRUE(rig.send({test::udp(8108, kEvents, 1000)}));
  EXPECT_TRUE(rig.wait_for_records(kEvents, 60s)) << rig.received().size() << " of " << kEvents;
  EXPECT_EQ(rig.received().size(), kEvents);

  // Now the log is read again: the count of what was dropped comes once the writer catches up,
  // and the lines queued before it follow. Every verdict line is either written or counted (the
  // count also holds other lines).
  std::uint64_t dropped = 0;
  const auto shown = [&] { return test::lines_with(out, "OrvaneGate verdict").size(); };
  const auto all_accounted = [&] {
    const auto lines = test::lines_with(out, kDroppedLine);
    if (lines.size() == 1) {
      dropped = std::stoull(lines[0].substr(lines[0].find(kDroppedLine) + kDroppedLine.size()));
    }
    return dropped > 0 && shown() + dropped >= kEvents;
  };
  test::wait_until(all_accounted, 20s, 100ms, [&](std::chrono::milliseconds d) {
    read_some(held.get(), out, static_cast<int>(d.count()));
  });
  ASSERT_EQ(test::lines_with(out, kDroppedLine).size(), 1u) << rig.state() << out.substr(0, 2000);
  EXPECT_GE(shown() + dropped, kEvents) << shown() << " shown, " << dropped << " dropped";
  EXPECT_LT(shown(), kEvents);
  // Written lines are whole: each starts with its timestamp.
  for (const auto& line : test::lines_with(out, "OrvaneGate verdict")) {
    EXPECT_GE(test::line_time_us(line), 0) << line;
  }
  EXPECT_TRUE(rig.sensor_running());
  EXPECT_EQ(rig.sensor().err(), "");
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
  SensorRig rig;
  ASSERT_TRUE(rig.start_gate());
  ASSERT_TRUE(rig.start_sensor(sensor_spec({"--metrics-listen", kMetricsListen})));
  constexpr std::size_t kEvents = 50;
  ASSERT_TRUE(rig.send({test::udp(8108, kEvents, 500)}));
  ASSERT_TRUE(rig.wait_until([&] { return rig.totals().sent >= kEvents; }, 20s)) << rig.state();

  EXPECT_EQ(rig.http_status(kMetricsListen, "/other"), "404");
  const std::string scrape =
      test::run_process(rig.net().in_sensor({"/usr/bin/curl", "-sS", "-i",
                                             std::string("http://") + kMetricsListen + "/metrics"}),
                        {}, 10000)
          .out;
  EXPECT_NE(scrape.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"),
            std::string::npos)
      << scrape;
  EXPECT_NE(scrape.find("\norvane_requests_total{outcome=\"sent\"} 50\n"), std::string::npos)
      << scrape;

  const auto prometheus = start_prometheus(
      rig, "127.0.0.1:19090", "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n");
  const std::string query =
      "/api/v1/"
      "query?query=orvane_requests_total%7Bjob%3D%22orvane-sensor%22%2Coutcome%3D%22sent%22%7D";
  std::optional<double> seen;
  const auto scraped_all = [&] {
    seen = query_value(rig.http_get("127.0.0.1:19090", query).out);
    return seen == static_cast<double>(kEvents);
  };
  test::wait_until(scraped_all, 45s, 300ms, [&](std::chrono::milliseconds) {
    prometheus->pump(250);  // keeps its log pipes flowing
    rig.pump(50ms);
  });
  EXPECT_EQ(seen, static_cast<double>(kEvents)) << prometheus->err().substr(0, 4000);
}

// The shipped alert rules, evaluated by a real Prometheus against the real sensor, with their
// windows scaled from minutes down to seconds: each of them fires for what it is meant to see.
// The sensor is started again for each situation, under the same scrape target.
TEST(Operator, ShippedAlertRulesFire) {
  ORVANE_REQUIRE_ROOT();
  SensorRig rig;
  std::string rules;
  {
    std::ifstream in(ORVANE_RULES_FILE);
    ASSERT_TRUE(in);
    rules.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  for (const auto& [from, to] :
       std::vector<std::pair<std::string, std::string>>{{"for: 2m", "for: 3s"},
                                                        {"for: 1m", "for: 2s"},
                                                        {"for: 30s", "for: 1s"},
                                                        {"[2m]", "[4s]"},
                                                        {"[5m]", "[5s]"},
                                                        {"[10m]", "[30s]"},
                                                        {"[15m]", "[30s]"}}) {
    for (std::size_t at; (at = rules.find(from)) != std::string::npos;) {
      rules.replace(at, from.size(), to);
    }
  }
  const std::string rules_file = rig.dir().path("rules.yml");
  std::ofstream(rules_file) << rules;
  const auto prometheus =
      start_prometheus(rig, "127.0.0.1:19091",
                       "global:\n  scrape_interval: 500ms\n  scrape_timeout: 400ms\n"
                       "  evaluation_interval: 500ms\nrule_files:\n  - " +
                           rules_file + "\n");
  const auto firing = [&](const std::string& alert) {
    const std::string body = rig.http_get("127.0.0.1:19091", "/api/v1/alerts").out;
    const auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded()) return false;
    for (const auto& a : j["data"]["alerts"]) {
      if (a["labels"].value("alertname", "") == alert && a.value("state", "") == "firing") {
        return true;
      }
    }
    return false;
  };
  // Waits for `alert` to fire, sending `events` events at every look meanwhile.
  const auto wait_firing = [&](const std::string& alert, std::size_t events = 0) {
    return test::wait_until([&] { return firing(alert); }, 40s, 300ms,
                            [&](std::chrono::milliseconds) {
                              if (events > 0) (void)rig.send({test::udp(8108, events)});
                              prometheus->pump(100);
                              rig.pump(100ms);
                            });
  };

  // A port list with a typo: nothing watched.
  ASSERT_TRUE(
      rig.start_sensor({.args = {"--ports", "8108;3000", "--metrics-listen", kMetricsListen}}));
  EXPECT_TRUE(wait_firing("OrvaneSensorWatchesNoPorts")) << prometheus->err().substr(0, 4000);

  // The collector gone: every request fails.
  ASSERT_TRUE(rig.start_sensor(sensor_spec({"--metrics-listen", kMetricsListen})));
  EXPECT_TRUE(wait_firing("OrvaneSensorRequestsFailing", 5));

  // The same with a hold of 5 events: it fills, stays full, and drops the rest.
  ASSERT_TRUE(
      rig.start_sensor(sensor_spec({"--outage-hold", "5", "--metrics-listen", kMetricsListen})));
  ASSERT_TRUE(rig.send({test::udp(8108, 30)}));
  EXPECT_TRUE(wait_firing("OrvaneSensorHoldDropping"));
  EXPECT_TRUE(wait_firing("OrvaneSensorHoldNotDraining"));

  // No sensor at all.
  rig.stop_sensor(SIGKILL);
  EXPECT_TRUE(wait_firing("OrvaneSensorDown"));
}

// Started while the collector is down, the sensor says so once and /readyz repeats it; once the
// collector answers, /readyz says so, and the start-up check's failure is history.
TEST(Operator, ReadinessSaysWhatIsTrueNowAboutTheCollector) {
  ORVANE_REQUIRE_ROOT();
  SensorRig rig;
  ASSERT_TRUE(rig.start_sensor(sensor_spec({"--metrics-listen", kMetricsListen})));
  ASSERT_TRUE(rig.wait_for_log(" WARN the collector could not be reached at start-up", 10s))
      << rig.state();
  const auto readyz = [&] { return rig.http_get(kMetricsListen, "/readyz").out; };
  const std::string before = readyz();
  EXPECT_TRUE(
      before.starts_with("ready\ncollector check at start-up failed: cannot reach the "
                         "collector: "))
      << before;
  ASSERT_TRUE(rig.start_gate());
  ASSERT_TRUE(rig.send({test::udp(8108, 1)}));
  ASSERT_TRUE(rig.wait_until([&] { return rig.totals().sent == 1; }, 10s)) << rig.state();
  const std::string after = readyz();
  EXPECT_EQ(after, "ready\ncollector answers now; " + before.substr(6)) << after;
}

// A metrics address that cannot be bound ends start-up with the fatal report and status 1, and
// leaves nothing attached.
TEST(Operator, MetricsAddressInUseIsAFatalStartUpError) {
  ORVANE_REQUIRE_ROOT();
  SensorRig rig;
  ASSERT_TRUE(rig.start_gate());
  ASSERT_TRUE(rig.start_sensor(
      {.args = {"--metrics-listen", SensorRig::kGateListen}, .wait_loaded = false}));
  const auto end = rig.wait_sensor_exit(15s);
  ASSERT_TRUE(end) << rig.state();
  EXPECT_EQ(end->status, 1) << end->out << end->err;
  EXPECT_NE(end->err.find(std::string("Error: cannot serve metrics on ") + SensorRig::kGateListen),
            std::string::npos)
      << end->err;
  EXPECT_NE(end->err.find("Address already in use"), std::string::npos) << end->err;
  EXPECT_FALSE(rig.net().xdp_attached());
}

}  // namespace
}  // namespace orvane
