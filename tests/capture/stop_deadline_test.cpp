// A stop against a collector that never answers ends at its deadline and counts what it gave up.
// Needs a forwarder whose running request the stop can cut at the deadline.
#include "lifecycle_rig.hpp"
#include "support/kernel.hpp"

namespace orvane::lifecycle {
namespace {

TEST(StopDeadline, SilentCollectorStopEndsAtTheDeadlineCountingTheAbandoned) {
  ORVANE_REQUIRE_ROOT();
  Rig r;
  ASSERT_TRUE(r.start_gate());
  ASSERT_TRUE(r.start_sensor(pending(1500)));
  // A stopped collector takes the connection and the request and never answers.
  ASSERT_EQ(::kill(r.gate->pid(), SIGSTOP), 0);
  r.send(udp(8108, 20, 1000));
  ASSERT_TRUE(r.wait_until([&] { return r.counters()[ORVANE_COUNT_PACKET_EMITTED] == 20u; }, 10s));
  r.pump(200ms);

  const auto signalled = Clock::now();
  r.signal(SIGTERM);
  const auto raw = r.wait_end(10s);
  ASSERT_TRUE(raw.has_value()) << r.state();
  const auto took = Clock::now() - signalled;
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 2500ms);
  EXPECT_TRUE(WIFSIGNALED(*raw) && WTERMSIG(*raw) == SIGTERM) << "wait status " << *raw;
  const auto stopped = lines_with(r.log(), " INFO sensor stopped ");
  ASSERT_EQ(stopped.size(), 1u) << r.state();
  EXPECT_EQ(field(stopped[0], "delivered"), 0u) << stopped[0];
  EXPECT_EQ(field(stopped[0], "abandoned"), 20u) << stopped[0];
  // An abandoned request gets no line of its own.
  EXPECT_TRUE(lines_with(r.log(), " ERROR ").empty()) << r.state();
  ASSERT_EQ(::kill(r.gate->pid(), SIGCONT), 0);
}

}  // namespace
}  // namespace orvane::lifecycle
