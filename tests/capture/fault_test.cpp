// Faults around the sensor, through the real binary in namespaces: a collector that dies,
// resets connections, answers slowly, never answers or fails now and then; gate URLs that cannot
// work; a flood of scan probes; and resident memory under a long mixed load. Each test holds the
// sensor's log and what the collector got against the probe's own count of emitted records.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "orvane_records.h"
#include "sensor_harness.hpp"
#include "support/kernel.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

namespace orvane {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using test::Child;
using test::lines_with;
using test::NetnsPair;
using Clock = std::chrono::steady_clock;
using Senders = std::vector<std::vector<std::string>>;

constexpr const char* kSecret = "fault-secret";
// The collector listens on the sensor's own loopback. The namespace is new, so the port is free,
// and a restarted collector comes back under the same URL.
constexpr const char* kGateListen = "127.0.0.1:18088";
constexpr const char* kGateUrl = "http://127.0.0.1:18088";
constexpr const char* kUnreachable = "ERROR OrvaneGate unreachable: ";

std::vector<std::string> udp(int port, int count, int rate) {
  return {"udp",
          NetnsPair::kSensorAddr,
          std::to_string(port),
          std::to_string(count),
          std::to_string(rate),
          "16"};
}

std::vector<std::string> tcp(int port, int count, int rate, const std::string& flags) {
  return {"tcp",
          NetnsPair::kSensorAddr,
          std::to_string(port),
          std::to_string(count),
          std::to_string(rate),
          flags};
}

// Resident memory of process `pid` in KiB, from /proc; 0 when it cannot be read.
long rss_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The sensor and devgate in the sensor's namespace, and traffic from the peer's.
class Rig {
 public:
  NetnsPair net;  // declared first: the processes inside it go before it does
  std::unique_ptr<Child> gate;
  std::unique_ptr<Child> sensor;

  Rig()
      : record_("/tmp/orvane-fault-" + std::to_string(getpid()) + "-" + std::to_string(counter_++) +
                ".log") {
    std::remove(record_.c_str());
  }
  ~Rig() {
    sensor.reset();
    gate.reset();
    std::remove(record_.c_str());
  }

  // Starts devgate with `extra` options; a restart appends to the same record.
  ::testing::AssertionResult start_gate(const std::vector<std::string>& extra = {}) {
    if (!net.ok()) return ::testing::AssertionFailure() << net.error();
    std::vector<std::string> argv{
        ORVANE_DEVGATE_BIN, "--listen", kGateListen, "--hmac-secret", kSecret,
        "--record",         record_,    "--quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    gate = std::make_unique<Child>(net.in_sensor(argv), test::Env{});
    if (!gate->wait_for_stdout("listening on http://", 5000)) {
      return ::testing::AssertionFailure() << "devgate: " << gate->out() << gate->err();
    }
    return ::testing::AssertionSuccess();
  }

  // Kills the collector at once, like a crash: what it holds is never answered.
  void kill_gate() {
    if (gate) gate->kill_and_wait();
  }

  ::testing::AssertionResult start_sensor(const std::string& gate_url, const std::string& batch,
                                          const std::string& interval_ms,
                                          const std::string& ports) {
    if (!net.ok()) return ::testing::AssertionFailure() << net.error();
    sensor = std::make_unique<Child>(
        net.in_sensor({ORVANE_SENSOR_BIN, "-i", NetnsPair::kSensorIf, "--gate-url", gate_url,
                       "--hmac-secret", kSecret, "--batch-size", batch, "--flush-interval-ms",
                       interval_ms, "--ports", ports}),
        test::Env{{"ORVANE_EBPF_OBJ", ORVANE_EBPF_OBJ_PATH}, {"NO_COLOR", "1"}});
    if (!sensor->wait_for_stdout("eBPF program loaded on veth-s", 10000)) {
      return ::testing::AssertionFailure() << sensor->out() << sensor->err();
    }
    return ::testing::AssertionSuccess();
  }

  // Runs the senders side by side from the peer and waits for all of them, reading the sensor's
  // output meanwhile so that its log writes never block on a full pipe. `tick` runs between reads.
  void send(const Senders& senders, const std::function<void()>& tick = {}) {
    std::vector<std::unique_ptr<Child>> running;
    for (const auto& args : senders) {
      std::vector<std::string> argv{"/usr/bin/python3", ORVANE_TRAFFIC_SCRIPT};
      argv.insert(argv.end(), args.begin(), args.end());
      running.push_back(std::make_unique<Child>(net.in_peer(argv), test::Env{}));
    }
    const auto deadline = Clock::now() + 150s;
    for (auto& child : running) {
      std::optional<int> status;
      while (!(status = child->poll_exit()) && Clock::now() < deadline) {
        pump(20ms);
        if (tick) tick();
      }
      ASSERT_TRUE(status) << "a traffic sender did not finish";
      ASSERT_EQ(*status, 0) << child->err();
    }
  }

  // Reads the sensor's output for about `d`.
  void pump(std::chrono::milliseconds d) {
    const auto until = Clock::now() + d;
    sensor->wait_for_stdout("\x01", static_cast<int>(d.count()));
    std::this_thread::sleep_until(until);  // when its output is closed the read returns at once
  }

  // Reads the sensor's output until `done()` holds, `limit` has passed or the sensor has
  // ended; returns done().
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline || !sensor_running()) return done();
      pump(50ms);
    }
    return true;
  }

  // For failure messages: whether the sensor still runs, its standard error and its last lines.
  std::string state() {
    const auto status = sensor->poll_exit();
    std::string text =
        status ? "sensor ended with status " + std::to_string(*status) + "\n" : "sensor running\n";
    text += sensor->err();
    const std::string& out = log();
    std::size_t from = out.size();
    for (int lines = 0; lines < 30 && from > 0; ++lines) {
      from = out.rfind('\n', from - 1);
      if (from == std::string::npos) {
        from = 0;
        break;
      }
    }
    return text + out.substr(from);
  }

  std::vector<json> events() const { return test::recorded_events(record_); }
  const std::string& log() const { return sensor->out(); }
  std::size_t unreachable() const { return lines_with(log(), kUnreachable).size(); }
  test::FlushTotals totals() const { return test::flush_totals(log()); }
  std::array<std::uint64_t, ORVANE_COUNTER_SLOTS> counters() const {
    return test::probe_counters(net.sensor_ns());
  }
  bool sensor_running() { return !sensor->poll_exit().has_value(); }

 private:
  static inline std::atomic<int> counter_{0};
  std::string record_;
};

TEST(Faults, CollectorKilledMidBatchAndRestarted) {
  ORVANE_REQUIRE_ROOT();
  Rig r;
  // Each answer takes 50 ms, so a batch of 20 stays in flight for about a second.
  ASSERT_TRUE(r.start_gate({"--hold-ms", "50"}));
  ASSERT_TRUE(r.start_sensor(kGateUrl, "20", "300", "8108"));
  r.send({udp(8108, 20, 0)});
  ASSERT_TRUE(r.wait_until([&] { return r.events().size() >= 3; }, 10s)) << r.state();
  r.kill_gate();

  // Every event of the batch ends exactly once: counted in a summary or one unreachable line.
  ASSERT_TRUE(r.wait_until([&] { return r.totals().sent + r.unreachable() == 20; }, 20s))
      << r.state();
  const std::size_t failed = r.unreachable();
  const std::uint64_t delivered = r.totals().sent;
  RecordProperty("delivered_before_kill", static_cast<int>(delivered));
  RecordProperty("unreachable_after_kill", static_cast<int>(failed));
  EXPECT_GE(failed, 1u) << "the kill did not land in the middle of the batch";
  EXPECT_GE(delivered, 2u);
  // The request in flight at the kill may have been read, but it was never answered.
  const std::size_t got = r.events().size();
  EXPECT_GE(got, delivered);
  EXPECT_LE(got, delivered + 1);

  ASSERT_TRUE(r.start_gate());
  r.send({udp(8108, 20, 0)});
  ASSERT_TRUE(r.wait_until([&] { return r.totals().sent == delivered + 20; }, 20s)) << r.state();
  r.pump(300ms);
  EXPECT_EQ(r.unreachable(), failed);
  EXPECT_EQ(lines_with(r.log(), " ERROR ").size(), failed);  // no other kind of error line
  EXPECT_EQ(r.events().size(), got + 20);
  const auto counts = r.counters();
  EXPECT_EQ(counts[ORVANE_COUNT_PACKET_EMITTED], 40u);
  EXPECT_EQ(counts[ORVANE_COUNT_PACKET_DROPPED], 0u);
  EXPECT_TRUE(r.sensor_running());
  EXPECT_EQ(r.sensor->err(), "");
}

TEST(Faults, CollectorResettingEveryConnection) {
  ORVANE_REQUIRE_ROOT();
  Rig r;
  ASSERT_TRUE(r.start_gate({"--reset-every", "1"}));
  ASSERT_TRUE(r.start_sensor(kGateUrl, "5", "100", "8108"));
  r.send({udp(8108, 5, 0)});
  ASSERT_TRUE(r.wait_until([&] { return r.unreachable() >= 5; }, 15s)) << r.state();
  r.pump(500ms);  // a sixth line or a retried request would show by now
  const auto failures = lines_with(r.log(), kUnreachable);
  EXPECT_EQ(failures.size(), 5u);
  for (const auto& line : failures)
    EXPECT_NE(line.find("reset by peer"), std::string::npos) << line;
  EXPECT_EQ(r.totals().lines, 0u);
  // The collector read each request once: no event was sent twice.
  EXPECT_EQ(r.events().size(), 5u);

  // A collector that answers again gets the next events.
  r.kill_gate();
  ASSERT_TRUE(r.start_gate());
  r.send({udp(8108, 5, 0)});
  ASSERT_TRUE(r.wait_until([&] { return r.totals().sent == 5; }, 15s)) << r.state();
  EXPECT_EQ(r.unreachable(), 5u);
  EXPECT_EQ(r.events().size(), 10u);
  EXPECT_TRUE(r.sensor_running());
  EXPECT_EQ(r.sensor->err(), "");
}

// A collector that reads a request and closes the connection without answering: libcurl
// would send the request again on a fresh connection, but the event may already have been
// taken, so it fails instead and the next event goes on a new connection.
TEST(Faults, CollectorClosingWithoutAnswerGetsNoRequestTwice) {
  ORVANE_REQUIRE_ROOT();
  Rig r;
  ASSERT_TRUE(r.start_gate({"--close-every", "2"}));
  ASSERT_TRUE(r.start_sensor(kGateUrl, "6", "100", "8108"));
  r.send({udp(8108, 6, 0)});
  ASSERT_TRUE(r.wait_until([&] { return r.totals().sent + r.unreachable() == 6; }, 15s))
      << r.state();
  r.pump(300ms);  // a resent request would be recorded by now
  EXPECT_EQ(r.unreachable(), 3u) << r.state();
  EXPECT_EQ(r.totals().sent, 3u);
  std::set<std::string> bodies;
  for (const json& e : r.events()) bodies.insert(e.dump());
  EXPECT_EQ(r.events().size(), 6u) << r.state();
  EXPECT_EQ(bodies.size(), 6u) << "an event reached the collector twice";
  RecordProperty("failure_line", lines_with(r.log(), kUnreachable).front());
  EXPECT_TRUE(r.sensor_running());
  EXPECT_EQ(r.sensor->err(), "");
}

TEST(Faults, CollectorAnsweringInFourSecondsIsWithinTheLimit) {
  ORVANE_REQUIRE_ROOT();
  Rig r;
  ASSERT_TRUE(r.start_gate({"--hold-ms", "4000", "--alert-port", "8108"}));
  ASSERT_TRUE(r.start_sensor(kGateUrl, "2", "100", "8108"));
  const auto start = Clock::now();
  r.send({udp(8108, 2, 0)});
  ASSERT_TRUE(r.wait_until([&] { return r.totals().blocked == 2; }, 20s)) << r.state();
  // The requests go one after the other, each answered after its 4 s.
  EXPECT_GE(Clock::now() - start, 8s);
  EXPECT_EQ(r.unreachable(), 0u);
  EXPECT_EQ(lines_with(r.log(),
                       " WARN OrvaneGate verdict ip=198.18.0.2 port=8108 "
                       "verdict=\"alert\" reason=\"devgate rule\"")
                .size(),
            2u);
  EXPECT_EQ(r.sensor->err(), "");
}

TEST(Faults, SilentCollectorHitsTheLimitFillsTheChannelAndDeliveryResumes) {
  ORVANE_REQUIRE_ROOT();
  Rig r;
  ASSERT_TRUE(r.start_gate());
  ASSERT_TRUE(r.start_sensor(kGateUrl, "1", "50", "8108"));
  // A stopped collector never answers: the kernel still takes its connections and requests.
  // Stopping rather than killing it lets it answer again later without a gap in which
  // requests would be refused.
  ASSERT_EQ(::kill(r.gate->pid(), SIGSTOP), 0);
  r.send({udp(8108, 1, 0)});
  r.pump(500ms);
  // While that request hangs: 1000 events fill the channel, the readers stop at their sends,
  // and the kernel's rings take what they can of the rest.
  r.send({udp(8108, 2000, 4000)});
  ASSERT_TRUE(r.wait_until([&] { return r.unreachable() >= 2; }, 20s)) << r.state();

  // Consecutive requests each end at the 5-second limit.
  const auto timeouts = lines_with(r.log(), kUnreachable);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NE(timeouts[i].find("Timeout was reached"), std::string::npos) << timeouts[i];
  }
  const std::int64_t gap_us = test::line_time_us(timeouts[1]) - test::line_time_us(timeouts[0]);
  EXPECT_GE(gap_us, 4'900'000);
  EXPECT_LT(gap_us, 7'000'000);
  EXPECT_TRUE(r.sensor_running());

  ASSERT_EQ(::kill(r.gate->pid(), SIGCONT), 0);
  ASSERT_TRUE(r.wait_until(
      [&] {
        return r.totals().sent + r.unreachable() == r.counters()[ORVANE_COUNT_PACKET_EMITTED];
      },
      60s))
      << r.state();
  r.pump(300ms);
  const auto counts = r.counters();
  EXPECT_EQ(counts[ORVANE_COUNT_PACKET_EMITTED] + counts[ORVANE_COUNT_PACKET_DROPPED], 2001u);
  EXPECT_GT(counts[ORVANE_COUNT_PACKET_DROPPED], 0u) << "the rings never overflowed";
  EXPECT_GE(r.totals().sent, 1000u) << "the channel's events did not survive the stall";
  RecordProperty("delivered", static_cast<int>(r.totals().sent));
  RecordProperty("unreachable", static_cast<int>(r.unreachable()));
  RecordProperty("dropped_in_kernel", static_cast<int>(counts[ORVANE_COUNT_PACKET_DROPPED]));
  EXPECT_LE(r.unreachable(), 4u);  // only the requests that met the stopped collector
  // Each event was tried once: nothing reached the collector twice.
  EXPECT_GE(r.events().size(), r.totals().sent);
  EXPECT_LE(r.events().size(), r.totals().sent + r.unreachable());
  EXPECT_EQ(lines_with(r.log(), " ERROR ").size(), r.unreachable());
  EXPECT_TRUE(r.sensor_running());
  EXPECT_EQ(r.sensor->err(), "");
}

TEST(Faults, GateUrlsThatCannotWorkFailEachEventWithoutSending) {
  ORVANE_REQUIRE_ROOT();
  struct Case {
    const char* url;
    const char* failure;
  };
  for (const Case& c : {
           Case{"ftp://127.0.0.1:18088", "Unsupported protocol"},
           Case{"orvane://127.0.0.1:18088", "Unsupported URL scheme"},
           Case{"http://", "No host part in the URL"},
           Case{"http://orvane-gate.invalid:18088", "Could not resolve host: orvane-gate.invalid"},
       }) {
    SCOPED_TRACE(c.url);
    Rig r;
    ASSERT_TRUE(r.start_gate());  // a collector where the URLs point, which must get nothing
    ASSERT_TRUE(r.start_sensor(c.url, "10", "100", "8108"));
    r.send({udp(8108, 3, 0)});
    ASSERT_TRUE(r.wait_until([&] { return r.unreachable() >= 3; }, 15s)) << r.state();
    r.pump(300ms);
    const auto failures = lines_with(r.log(), kUnreachable);
    EXPECT_EQ(failures.size(), 3u);
    for (const auto& line : failures) {
      EXPECT_NE(line.find(c.failure), std::string::npos) << line;
    }
    EXPECT_EQ(r.totals().lines, 0u);
    EXPECT_TRUE(r.events().empty());
    EXPECT_TRUE(r.sensor_running());
    EXPECT_EQ(r.sensor->err(), "");
  }
}

TEST(Faults, ScanFloodHoldsPacketEventsNoLongerThanTheChannel) {
  ORVANE_REQUIRE_ROOT();
  Rig r;
  // A millisecond per answer: the flood brings more than the collector takes, so the channel
  // fills and the security rings overflow, while packet events keep a steady pace.
  ASSERT_TRUE(r.start_gate({"--hold-ms", "1"}));
  ASSERT_TRUE(r.start_sensor(kGateUrl, "50", "100", "8108"));
  r.send({tcp(9999, 6000, 3000, "FPU"), udp(8108, 200, 100)});
  ASSERT_TRUE(r.wait_until(
      [&] {
        const auto c = r.counters();
        return r.events().size() ==
               c[ORVANE_COUNT_PACKET_EMITTED] + c[ORVANE_COUNT_SECURITY_EMITTED];
      },
      60s))
      << r.state();
  r.pump(300ms);

  const auto counts = r.counters();
  EXPECT_EQ(counts[ORVANE_COUNT_PACKET_EMITTED], 200u);
  EXPECT_EQ(counts[ORVANE_COUNT_PACKET_DROPPED], 0u);
  EXPECT_EQ(counts[ORVANE_COUNT_SECURITY_EMITTED] + counts[ORVANE_COUNT_SECURITY_DROPPED], 6000u);
  EXPECT_GT(counts[ORVANE_COUNT_SECURITY_DROPPED], 0u) << "the flood never outran the collector";
  // Each security record read is logged once, before its event is sent.
  EXPECT_EQ(
      lines_with(r.log(), " INFO [SIVREL_SECURITY_EVENT] src_ip=198.18.0.2 event_type=3").size(),
      counts[ORVANE_COUNT_SECURITY_EMITTED]);
  EXPECT_EQ(r.totals().sent, r.events().size());

  // A packet event is overtaken by security events emitted after it only while it waits for
  // room in the channel, so never by more than the channel holds.
  std::vector<std::uint64_t> security_ts;
  std::size_t packets = 0;
  std::size_t most_overtaken = 0;
  for (const json& e : r.events()) {
    const auto ts = e["ts"].get<std::uint64_t>();
    if (e["iface"] == "sivrel-filter") {
      security_ts.push_back(ts);
      continue;
    }
    ++packets;
    const auto later = std::count_if(security_ts.begin(), security_ts.end(),
                                     [&](std::uint64_t s) { return s > ts; });
    most_overtaken = std::max(most_overtaken, static_cast<std::size_t>(later));
  }
  EXPECT_EQ(packets, 200u);
  EXPECT_LE(most_overtaken, 1000u);
  RecordProperty("security_delivered", static_cast<int>(counts[ORVANE_COUNT_SECURITY_EMITTED]));
  RecordProperty("security_dropped_in_kernel",
                 static_cast<int>(counts[ORVANE_COUNT_SECURITY_DROPPED]));
  RecordProperty("most_overtaken", static_cast<int>(most_overtaken));
  EXPECT_TRUE(r.sensor_running());
  EXPECT_EQ(r.sensor->err(), "");
}

TEST(Faults, MixedTrafficWithACollectorFailingOneInFiveHoldsMemory) {
  ORVANE_REQUIRE_ROOT();
  constexpr int kSeconds = 60;
  Rig r;
  ASSERT_TRUE(r.start_gate({"--fail-every", "5", "--alert-port", "3000"}));
  ASSERT_TRUE(r.start_sensor(kGateUrl, "10", "200", "8108,3000"));

  long rss_early = 0;
  long rss_most = 0;
  const auto start = Clock::now();
  r.send(
      {
          udp(8108, 100 * kSeconds, 100), tcp(3000, 50 * kSeconds, 50, "S"),
          tcp(9999, 20 * kSeconds, 20, "FPU"),  // scan probes: security events only
          tcp(8108, 10 * kSeconds, 10, "F"),    // FIN scans of a watched port: both kinds
      },
      [&] {
        const long rss = rss_kib(r.sensor->pid());
        if (Clock::now() - start < 10s) {
          rss_early = rss;
        } else {
          rss_most = std::max(rss_most, rss);
        }
      });
  const std::size_t expected = (100 + 50 + 20 + 2 * 10) * kSeconds;
  ASSERT_TRUE(r.wait_until([&] { return r.events().size() == expected; }, 20s))
      << r.events().size();
  r.pump(500ms);
  const long rss_end = rss_kib(r.sensor->pid());

  const auto counts = r.counters();
  EXPECT_EQ(counts[ORVANE_COUNT_PACKET_DROPPED] + counts[ORVANE_COUNT_SECURITY_DROPPED], 0u);
  EXPECT_EQ(counts[ORVANE_COUNT_PACKET_EMITTED] + counts[ORVANE_COUNT_SECURITY_EMITTED], expected);

  // Every fifth request got a 500; the rest count by their verdict.
  std::uint64_t failed = 0, sent = 0, blocked = 0;
  const auto events = r.events();
  for (std::size_t n = 1; n <= events.size(); ++n) {
    if (n % 5 == 0) {
      ++failed;
    } else if (events[n - 1]["dst_port"] == 3000) {
      ++blocked;
    } else {
      ++sent;
    }
  }
  EXPECT_EQ(lines_with(r.log(), " ERROR OrvaneGate HTTP 500 Internal Server Error").size(), failed);
  EXPECT_EQ(lines_with(r.log(), " ERROR ").size(), failed);
  EXPECT_EQ(r.totals().sent, sent);
  EXPECT_EQ(r.totals().blocked, blocked);
  EXPECT_TRUE(r.sensor_running());
  EXPECT_EQ(r.sensor->err(), "");

  RecordProperty("events", static_cast<int>(events.size()));
  RecordProperty("failed_with_500", static_cast<int>(failed));
  RecordProperty("rss_kib_after_10s", static_cast<int>(rss_early));
  RecordProperty("rss_kib_most_later", static_cast<int>(rss_most));
  RecordProperty("rss_kib_end", static_cast<int>(rss_end));
  ASSERT_GT(rss_early, 0);
#if !defined(ORVANE_SANITIZED)
  // A sanitizer's allocator holds freed memory back on purpose, so only a plain build can show
  // that the sensor's own memory stays flat.
  EXPECT_LE(rss_most, rss_early);
  EXPECT_LE(rss_end, rss_early);
#endif
}

}  // namespace
}  // namespace orvane
