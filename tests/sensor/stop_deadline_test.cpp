// A stop against a collector that never answers ends at its deadline and counts what it gave up.
// Needs a forwarder whose running request the stop can cut at the deadline.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "support/kernel.hpp"
#include "support/rig.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::field;

TEST(StopDeadline, SilentCollectorStopEndsAtTheDeadlineCountingTheAbandoned) {
  ORVANE_REQUIRE_ROOT();
  test::SensorRig rig;
  ASSERT_TRUE(rig.start_gate());
  ASSERT_TRUE(
      rig.start_sensor({.args = {"--ports", "8108", "--batch-size", "1000", "--flush-interval-ms",
                                 "60000", "--stop-timeout-ms", "1500"}}));
  // A stopped collector takes the connection and the request and never answers.
  ASSERT_EQ(::kill(rig.gate().pid(), SIGSTOP), 0);
  ASSERT_TRUE(rig.send({test::udp(8108, 20, 1000)}));
  ASSERT_TRUE(
      rig.wait_until([&] { return rig.counters()[ORVANE_COUNT_PACKET_EMITTED] == 20u; }, 10s));
  rig.pump(200ms);

  const auto signalled = Clock::now();
  ASSERT_TRUE(rig.sensor().signal(SIGTERM));
  const auto end = rig.wait_sensor_exit(10s);
  ASSERT_TRUE(end.has_value()) << rig.state();
  const auto took = Clock::now() - signalled;
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 2500ms);
  EXPECT_EQ(end->status, 128 + SIGTERM);
  const auto stopped = rig.log_lines(" INFO sensor stopped ");
  ASSERT_EQ(stopped.size(), 1u) << rig.state();
  EXPECT_EQ(field(stopped[0], "delivered"), 0u) << stopped[0];
  EXPECT_EQ(field(stopped[0], "abandoned"), 20u) << stopped[0];
  // An abandoned request gets no line of its own.
  EXPECT_EQ(rig.error_lines(), 0u) << rig.state();
  ASSERT_EQ(::kill(rig.gate().pid(), SIGCONT), 0);
}

}  // namespace
}  // namespace orvane
