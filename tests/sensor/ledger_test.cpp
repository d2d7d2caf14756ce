// The sensor's figures against the probe's own tallies, read by the test from the probe's map:
// every record the probe emitted ends delivered, failed or abandoned, and every record the
// kernel refused is reported, to the unit, with a flood past the delivery rate and a stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>

#include "support/kernel.hpp"
#include "support/rig.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::SensorRig;

constexpr const char* kMetricsListen = "127.0.0.1:19465";

using test::field;

// Requests ended so far, whatever their outcome, as the metrics endpoint tells.
std::optional<std::uint64_t> requests_ended(SensorRig& rig) {
  const auto r = rig.http_get(kMetricsListen, "/metrics");
  if (r.status != 0) return std::nullopt;
  std::istringstream in(r.out);
  std::uint64_t total = 0;
  bool seen = false;
  for (std::string line; std::getline(in, line);) {
    // A held request's event has not ended: it ends later under another outcome.
    if (!line.starts_with("orvane_requests_total{") ||
        line.starts_with("orvane_requests_total{outcome=\"held\"}")) {
      continue;
    }
    total += std::stoull(line.substr(line.rfind(' ') + 1));
    seen = true;
  }
  return seen ? std::optional(total) : std::nullopt;
}

struct Figures {
  std::uint64_t emitted = 0;  // the probe's map, both kinds
  std::uint64_t security_emitted = 0;
  std::uint64_t refused = 0;
  std::uint64_t ended_before_stop = 0;  // the metrics, with the collector paused
  std::uint64_t pending = 0;            // "stopping the sensor"
  std::uint64_t delivered = 0, failed = 0, abandoned = 0, lost = 0;  // "sensor stopped"
  std::uint64_t lost_lines = 0;                                      // the loss lines, summed
  std::size_t received = 0;                                          // what the collector recorded
};

// 20,000 packets in a second against a collector 20 ms away with four requests in flight: far
// more than it takes, so the channel fills and the rings overflow. Then the collector pauses,
// what has ended is read from the metrics, and a SIGTERM stops the sensor with `stop_timeout_ms`
// while the collector answers again.
::testing::AssertionResult flood_and_stop(SensorRig& rig, std::uint64_t stop_timeout_ms,
                                          Figures& f) {
  if (!rig.start_gate({"--hold-ms", "20", "--quiet"})) return ::testing::AssertionFailure();
  // Ring buffers of 16 KiB (about 500 records) overflow under the flood as the default probe's
  // 12 MiB never would.
  if (auto started = rig.start_sensor(
          {.args = {"--ports", "8108", "--batch-size", "10", "--flush-interval-ms", "100",
                    "--max-in-flight", "4", "--stop-timeout-ms", std::to_string(stop_timeout_ms),
                    "--metrics-listen", kMetricsListen, "--ring-kib", "16"}});
      !started) {
    return started;
  }
  auto held = rig.hold_counters();
  if (!held) return ::testing::AssertionFailure() << "no COUNTERS";
  // Scan probes too (FIN, PSH and URG at once): each makes a security record beside its packet
  // record, so both kinds are in every figure.
  if (auto sent = rig.send({test::udp(8108, 20000, 20000), test::tcp(8108, 4000, 4000, "FPU")});
      !sent) {
    return sent;
  }

  // Nothing ends while the collector is paused (well within the 5 s request limit): two equal
  // readings apart make the count exact.
  if (::kill(rig.gate().pid(), SIGSTOP) != 0) return ::testing::AssertionFailure() << "SIGSTOP";
  std::optional<std::uint64_t> last;
  for (int i = 0; i < 20; ++i) {
    rig.pump(300ms);
    const auto now = requests_ended(rig);
    if (now && last && *now == *last) break;
    last = now;
  }
  if (!last) return ::testing::AssertionFailure() << "no metrics\n" << rig.state();
  f.ended_before_stop = *last;

  // The collector answers again only once the stop has begun: an answer before that would end
  // a request the count above does not hold.
  if (!rig.sensor().signal(SIGTERM)) return ::testing::AssertionFailure() << "SIGTERM";
  const bool begun = rig.wait_for_log(" INFO stopping the sensor ", 5s);
  ::kill(rig.gate().pid(), SIGCONT);
  if (!begun) return ::testing::AssertionFailure() << "no stop began\n" << rig.state();
  const auto end = rig.wait_sensor_exit(std::chrono::milliseconds(stop_timeout_ms) + 20s);
  if (!end || end->status != 128 + SIGTERM) {
    return ::testing::AssertionFailure() << "the stop did not end by its signal\n" << rig.state();
  }

  const auto counts = held->read();
  if (!counts) return ::testing::AssertionFailure() << "COUNTERS unreadable";
  f.security_emitted = (*counts)[ORVANE_COUNT_SECURITY_EMITTED];
  f.emitted = (*counts)[ORVANE_COUNT_PACKET_EMITTED] + f.security_emitted;
  f.refused = (*counts)[ORVANE_COUNT_PACKET_DROPPED] + (*counts)[ORVANE_COUNT_SECURITY_DROPPED];
  const auto stopping = rig.log_lines(" INFO stopping the sensor ");
  const auto stopped = rig.log_lines(" INFO sensor stopped ");
  if (stopping.size() != 1 || stopped.size() != 1) {
    return ::testing::AssertionFailure() << "stop lines missing\n" << rig.state();
  }
  if (stopping[0].find(" signal=SIGTERM ") == std::string::npos ||
      field(stopping[0], "deadline_ms") != stop_timeout_ms) {
    return ::testing::AssertionFailure() << stopping[0];
  }
  f.pending = field(stopping[0], "pending").value_or(~0ull);
  f.delivered = field(stopped[0], "delivered").value_or(~0ull);
  f.failed = field(stopped[0], "failed").value_or(~0ull);
  f.abandoned = field(stopped[0], "abandoned").value_or(~0ull);
  f.lost = field(stopped[0], "lost").value_or(~0ull);
  for (const auto& line : rig.log_lines(" WARN records lost in the kernel rings ")) {
    f.lost_lines += field(line, "packet").value_or(0) + field(line, "security").value_or(0);
  }
  f.received = rig.received().size();
  return ::testing::AssertionSuccess();
}

// Both equalities, exactly; the figures go to the test's record.
void expect_identity(const Figures& f) {
  EXPECT_GT(f.refused, 0u) << "the flood never overflowed a ring";
  EXPECT_GT(f.security_emitted, 0u) << "no security record in the flood";
  EXPECT_EQ(f.emitted, f.ended_before_stop + f.delivered + f.failed + f.abandoned);
  EXPECT_EQ(f.pending, f.delivered + f.failed + f.abandoned);
  EXPECT_EQ(f.lost, f.refused);
  EXPECT_EQ(f.lost_lines, f.refused);
  for (const auto& [name, value] : {std::pair{"emitted", f.emitted},
                                    {"refused", f.refused},
                                    {"pending", f.pending},
                                    {"delivered", f.delivered},
                                    {"failed", f.failed},
                                    {"abandoned", f.abandoned}}) {
    ::testing::Test::RecordProperty(name, std::to_string(value));
  }
}

TEST(Ledger, StopCutShortByItsDeadlineAccountsForEveryRecord) {
  ORVANE_REQUIRE_ROOT();
  SensorRig rig;
  Figures f;
  ASSERT_TRUE(flood_and_stop(rig, 1000, f));
  expect_identity(f);
  EXPECT_GT(f.abandoned, 0u) << "the deadline cut nothing short";
  // Abandoned requests in flight may have reached the collector; nothing reached it twice.
  EXPECT_GE(f.received, f.ended_before_stop + f.delivered);
  EXPECT_LE(f.received, f.emitted);
}

TEST(Ledger, StopWithTimeEnoughDeliversEveryRecordEmitted) {
  ORVANE_REQUIRE_ROOT();
  SensorRig rig;
  Figures f;
  ASSERT_TRUE(flood_and_stop(rig, 60000, f));
  expect_identity(f);
  EXPECT_EQ(f.abandoned, 0u);
  EXPECT_EQ(f.failed, 0u);
  EXPECT_EQ(f.received, f.emitted);
}

}  // namespace
}  // namespace orvane
