// Faults around the sensor, through the real binary in namespaces: a collector that dies,
// resets connections, answers slowly, never answers or fails now and then; gate URLs that cannot
// work; a flood of scan probes; and resident memory under a long mixed load. Each test holds the
// sensor's log and what the collector got against the probe's own count of emitted records.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "orvane_records.h"
#include "support/kernel.hpp"
#include "support/rig.hpp"

namespace orvane {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using test::lines_with;
using test::tcp;
using test::udp;
using Clock = std::chrono::steady_clock;

constexpr const char* kUnreachable = "ERROR OrvaneGate unreachable: ";

// Resident memory of process `pid` in KiB, from /proc; 0 when it cannot be read.
long rss_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The rig with the options every fault test gives the sensor.
struct Rig : test::SensorRig {
  // `more`: further options.
  ::testing::AssertionResult start_sensor(const std::string& batch, const std::string& interval_ms,
                                          const std::string& ports,
                                          std::optional<std::string> gate_url = {},
                                          const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"--batch-size", batch,     "--flush-interval-ms",
                                  interval_ms,    "--ports", ports};
    args.insert(args.end(), more.begin(), more.end());
    return SensorRig::start_sensor({.args = std::move(args), .gate_url = std::move(gate_url)});
  }
  std::size_t unreachable() const { return log_lines(kUnreachable).size(); }
  // The sensor rode the fault out: still running, nothing on its standard error.
  ::testing::AssertionResult running_quietly() {
    const bool running = sensor_running();
    if (running && sensor().err().empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << (running ? "running" : "ended") << ", standard error: " << sensor().err();
  }

  // Bytes that reached the collector's side of its connections and wait there unread.
  std::size_t unread_at_gate() {
    const auto r = test::run_process(
        net().in_sensor({"/usr/bin/ss", "-Htn", "state", "established", "( sport = :18088 )"}), {});
    std::size_t total = 0;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::size_t recv_q = 0;
      if (fields >> recv_q) total += recv_q;
    }
    return total;
  }
};

TEST(Faults, CollectorKilledMidBatchAndRestarted) {
  ORVANE_REQUIRE_ROOT();
  Rig r;
  // Each answer takes 50 ms, so a batch of 20 stays in flight for about a second.
  ASSERT_TRUE(r.start_gate({"--hold-ms", "50"}));
  constexpr const char* kMetrics = "127.0.0.1:19467";
  ASSERT_TRUE(
      r.SensorRig::start_sensor({.args = {"--batch-size", "20", "--flush-interval-ms", "300",
                                          "--ports", "8108", "--metrics-listen", kMetrics}}));
  // A kill between the two writes of an answer (its head, then its body) leaves a 200 whose
  // body never comes: an unreadable answer, which has no line of its own; the metrics count it.
  const auto unreadable = [&] {
    return r.metric(kMetrics, "orvane_requests_total{outcome=\"unreadable\"}")
        .value_or(~std::uint64_t{0});
  };
  const auto ended = [&] { return r.totals().sent + r.unreachable() + unreadable(); };
  ASSERT_TRUE(r.send({udp(8108, 20, 0)}));
  ASSERT_TRUE(r.wait_for_records(3, 10s)) << r.state();
  r.kill_gate();

  // Every event of the batch ends exactly once: counted in a summary, in one unreachable line,
  // or as an unreadable answer.
  ASSERT_TRUE(r.wait_until([&] { return ended() == 20; }, 20s)) << r.state();
  const std::size_t failed = r.unreachable();
  const std::uint64_t delivered = r.totals().sent;
  const std::uint64_t cut_short = unreadable();
  RecordProperty("delivered_before_kill", static_cast<int>(delivered));
  RecordProperty("unreachable_after_kill", static_cast<int>(failed));
  RecordProperty("unreadable_at_kill", static_cast<int>(cut_short));
  EXPECT_GE(failed, 1u) << "the kill did not land in the middle of the batch";
  EXPECT_GE(delivered, 2u);
  EXPECT_LE(cut_short, 1u);
  // The request in flight at the kill may have been read, but it was never answered whole.
  const std::size_t got = r.events().size();
  EXPECT_GE(got, delivered);
  EXPECT_LE(got, delivered + 1);

  ASSERT_TRUE(r.start_gate());
  ASSERT_TRUE(r.send({udp(8108, 20, 0)}));
  ASSERT_TRUE(r.wait_until([&] { return r.totals().sent == delivered + 20 && ended() == 40; }, 20s))
      << r.state();
  EXPECT_EQ(r.unreachable(), failed);
  EXPECT_EQ(unreadable(), cut_short);
  EXPECT_EQ(lines_with(r.log(), " ERROR ").size(), failed);  // no other kind of error line
  EXPECT_EQ(r.events().size(), got + 20);
  const auto counts = r.counters();
  EXPECT_EQ(counts[ORVANE_COUNT_PACKET_EMITTED], 40u);
  EXPECT_EQ(counts[ORVANE_COUNT_PACKET_DROPPED], 0u);
  EXPECT_TRUE(r.running_quietly());
}

TEST(Faults, CollectorResettingEveryConnection) {
  ORVANE_REQUIRE_ROOT();
  Rig r;
  ASSERT_TRUE(r.start_gate({"--reset-every", "1"}));
  ASSERT_TRUE(r.start_sensor("5", "100", "8108"));
  ASSERT_TRUE(r.send({udp(8108, 5, 0)}));
  // A retried request would reach the collector before its event ends in a line.
  ASSERT_TRUE(r.wait_until([&] { return r.unreachable() >= 5 && r.settled(); }, 15s)) << r.state();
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
  ASSERT_TRUE(r.send({udp(8108, 5, 0)}));
  ASSERT_TRUE(r.wait_until([&] { return r.totals().sent == 5 && r.settled(); }, 15s)) << r.state();
  EXPECT_EQ(r.unreachable(), 5u);
  EXPECT_EQ(r.events().size(), 10u);
  EXPECT_TRUE(r.running_quietly());
}

// A collector that reads a request and closes the connection without answering: libcurl
// would send the request again on a fresh connection, but the event may already have been
// taken, so it fails instead and the next event goes on a new connection.
TEST(Faults, CollectorClosingWithoutAnswerGetsNoRequestTwice) {
  ORVANE_REQUIRE_ROOT();
  Rig r;
  ASSERT_TRUE(r.start_gate({"--close-every", "2"}));
  ASSERT_TRUE(r.start_sensor("6", "100", "8108"));
  ASSERT_TRUE(r.send({udp(8108, 6, 0)}));
  // A resent request would reach the collector before its event ends in a line.
  ASSERT_TRUE(
      r.wait_until([&] { return r.totals().sent + r.unreachable() == 6 && r.settled(); }, 15s))
      << r.state();
  EXPECT_EQ(r.unreachable(), 3u) << r.state();
  EXPECT_EQ(r.totals().sent, 3u);
  std::set<std::string> bodies;
  for (const json& e : r.events()) bodies.insert(e.dump());
  EXPECT_EQ(r.events().size(), 6u) << r.state();
  EXPECT_EQ(bodies.size(), 6u) << "an event reached the collector twice";
  EXPECT_TRUE(r.running_quietly());
  const auto failures = lines_with(r.log(), kUnreachable);
  ASSERT_FALSE(failures.empty());
  RecordProperty("failure_line", failures.front());
}

TEST(Faults, CollectorAnsweringInFourSecondsIsWithinTheLimit) {
  ORVANE_REQUIRE_ROOT();
  Rig r;
  ASSERT_TRUE(r.start_gate({"--hold-ms", "4000", "--alert-port", "8108"}));
  ASSERT_TRUE(r.start_sensor("2", "100", "8108"));
  const auto start = Clock::now();
  ASSERT_TRUE(r.send({udp(8108, 2, 0)}));
  ASSERT_TRUE(r.wait_until([&] { return r.totals().blocked == 2; }, 20s)) << r.state();
  // The requests go one after the other, each answered after its 4 s.
  EXPECT_GE(Clock::now() - start, 8s);
  EXPECT_EQ(r.unreachable(), 0u);
  EXPECT_EQ(lines_with(r.log(),
                       " WARN OrvaneGate verdict ip=198.18.0.2 port=8108 "
                       "verdict=\"alert\" reason=\"devgate rule\"")
                .size(),
            2u);
  EXPECT_EQ(r.sensor().err(), "");
}

TEST(Faults, SilentCollectorHitsTheLimitFillsTheChannelAndDeliveryResumes) {
  ORVANE_REQUIRE_ROOT();
  Rig r;
  ASSERT_TRUE(r.start_gate());
  // Ring buffers of 16 KiB (512 records): the default probe's hold far more than the stall
  // brings.
  ASSERT_TRUE(r.start_sensor("1", "50", "8108", {}, {"--ring-kib", "16"}));
  // A stopped collector never answers: the kernel still takes its connections and requests.
  // Stopping rather than killing it lets it answer again later without a gap in which
  // requests would be refused.
  ASSERT_EQ(::kill(r.gate().pid(), SIGSTOP), 0);
  ASSERT_TRUE(r.send({udp(8108, 1, 0)}));
  ASSERT_TRUE(r.wait_until([&] { return r.unread_at_gate() > 0; }, 5s)) << r.state();
  // While that request hangs: 1000 events fill the channel, the readers stop at their sends,
  // and the kernel's rings take what they can of the rest.
  ASSERT_TRUE(r.send({udp(8108, 2000, 4000)}));
  ASSERT_TRUE(r.wait_until([&] { return r.unreachable() >= 2; }, 20s)) << r.state();

  // Consecutive requests each end at the 5-second limit.
  const auto timeouts = lines_with(r.log(), kUnreachable);
  ASSERT_GE(timeouts.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_NE(timeouts[i].find("Timeout was reached"), std::string::npos) << timeouts[i];
  }
  const std::int64_t gap_us = test::line_time_us(timeouts[1]) - test::line_time_us(timeouts[0]);
  EXPECT_GE(gap_us, 4'900'000);
  EXPECT_LT(gap_us, 7'000'000);
  EXPECT_TRUE(r.sensor_running());

  ASSERT_EQ(::kill(r.gate().pid(), SIGCONT), 0);
  ASSERT_TRUE(r.wait_until([&] { return r.settled(); }, 60s)) << r.state();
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
  EXPECT_TRUE(r.running_quietly());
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
    ASSERT_TRUE(r.start_sensor("10", "100", "8108", c.url));
    ASSERT_TRUE(r.send({udp(8108, 3, 0)}));
    ASSERT_TRUE(r.wait_until([&] { return r.unreachable() >= 3 && r.settled(); }, 15s))
        << r.state();
    const auto failures = lines_with(r.log(), kUnreachable);
    EXPECT_EQ(failures.size(), 3u);
    for (const auto& line : failures) {
      EXPECT_NE(line.find(c.failure), std::string::npos) << line;
    }
    EXPECT_EQ(r.totals().lines, 0u);
    EXPECT_TRUE(r.events().empty());
    EXPECT_TRUE(r.running_quietly());
  }
}

TEST(Faults, ScanFloodHoldsPacketEventsNoLongerThanTheChannel) {
  ORVANE_REQUIRE_ROOT();
  Rig r;
  // A millisecond per answer: the flood brings more than the collector takes, so the channel
  // fills and the security rings overflow, while packet events keep a steady pace.
  ASSERT_TRUE(r.start_gate({"--hold-ms", "1"}));
  // Ring buffers of 16 KiB (512 records), which the flood overflows as it would not the
  // default probe's.
  ASSERT_TRUE(r.start_sensor("50", "100", "8108", {}, {"--ring-kib", "16"}));
  ASSERT_TRUE(r.send({tcp(9999, 6000, 3000, "FPU"), udp(8108, 200, 100)}));
  ASSERT_TRUE(r.wait_until([&] { return r.settled(); }, 60s)) << r.state();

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
  EXPECT_TRUE(r.running_quietly());
}

TEST(Faults, MixedTrafficWithACollectorFailingOneInFiveHoldsMemory) {
  ORVANE_REQUIRE_ROOT();
  constexpr int kSeconds = 60;
  Rig r;
  ASSERT_TRUE(r.start_gate({"--fail-every", "5", "--alert-port", "3000"}));
  ASSERT_TRUE(r.start_sensor("10", "200", "8108,3000"));

  long rss_early = 0;
  long rss_most = 0;
  const auto start = Clock::now();
  ASSERT_TRUE(r.send(
      {
          udp(8108, 100 * kSeconds, 100), tcp(3000, 50 * kSeconds, 50, "S"),
          tcp(9999, 20 * kSeconds, 20, "FPU"),  // scan probes: security events only
          tcp(8108, 10 * kSeconds, 10, "F"),    // FIN scans of a watched port: both kinds
      },
      [&] {
        const long rss = rss_kib(r.sensor().pid());
        if (Clock::now() - start < 10s) {
          rss_early = rss;
        } else {
          rss_most = std::max(rss_most, rss);
        }
      }));
  const std::size_t expected = (100 + 50 + 20 + 2 * 10) * kSeconds;
  ASSERT_TRUE(r.wait_until([&] { return r.received().size() == expected && r.settled(); }, 20s))
      << r.received().size() << "\n"
      << r.state();
  const long rss_end = rss_kib(r.sensor().pid());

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
  EXPECT_TRUE(r.running_quietly());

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
