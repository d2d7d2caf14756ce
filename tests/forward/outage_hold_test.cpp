// The outage hold on its own: what it keeps, in which order, and the room it keeps for a try.
#include "forward/outage_hold.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <vector>

#include "harness.hpp"

namespace orvane::forward {
namespace {

using namespace std::chrono_literals;
using test::count_starting;
using test::make_event;

std::vector<std::uint64_t> stamps(const std::vector<event::EbpfEvent>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.ts);
  return out;
}

TEST(OutageHoldAlone, KeepsRoomForTheTryAndPutsItsEventBackInFront) {
  asio::io_context io;
  ForwardStats stats;
  OutageHold hold(io.get_executor(), 3, 1min, stats);
  std::vector<std::string> lines = test::capture_log([&] {
    auto e1 = make_event("198.18.0.2", 80, 1);
    auto e2 = make_event("198.18.0.2", 80, 2);
    EXPECT_TRUE(hold.keep(e1, "connection refused", false));
    EXPECT_TRUE(hold.holding());
    EXPECT_TRUE(hold.keep(e2, "connection refused", false));
    // The oldest goes out as the try; its place stays taken while it is out.
    ASSERT_TRUE(hold.try_ready());
    event::EbpfEvent tried;
    hold.take_try(tried);
    EXPECT_EQ(tried.ts, 1u);
    EXPECT_TRUE(hold.trying());
    auto e3 = make_event("198.18.0.2", 80, 3);
    auto e4 = make_event("198.18.0.2", 80, 4);
    EXPECT_TRUE(hold.keep_new(e3));
    EXPECT_FALSE(hold.keep_new(e4));  // e2, e3 and the try's: full
    // The try found the collector still away: its event is back, first, and fits.
    EXPECT_TRUE(hold.keep(tried, "connection refused", true));
    EXPECT_FALSE(hold.trying());
  });
  EXPECT_EQ(count_starting(lines, " WARN OrvaneGate unreachable: holding events"), 1u);
  EXPECT_EQ(stats.held.load(), 3u);
  EXPECT_EQ(stats.hold_dropped.load(), 1u);
  EXPECT_EQ(stats.requests_held.load(), 3u);  // e1, e2 and the try
  EXPECT_EQ(hold.figures().held, 3u);         // the try's event is counted once
  EXPECT_EQ(hold.figures().dropped, 1u);

  // Back: everything goes out oldest first; what had not left when it was lost again returns
  // in front, in its order.
  std::vector<event::EbpfEvent> out;
  lines = test::capture_log([&] {
    EXPECT_TRUE(hold.back());
    EXPECT_FALSE(hold.holding());
    hold.take_all(out);
  });
  EXPECT_EQ(stamps(out), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_TRUE(hold.empty());
  EXPECT_EQ(stats.held.load(), 0u);
  auto e5 = make_event("198.18.0.2", 80, 5);
  lines = test::capture_log([&] { EXPECT_TRUE(hold.keep(e5, "connection refused", false)); });
  hold.put_back(std::span(out).subspan(1));
  std::vector<event::EbpfEvent> again;
  hold.take_all(again);
  EXPECT_EQ(stamps(again), (std::vector<std::uint64_t>{2, 3, 5}));
  EXPECT_EQ(hold.abandon(), 0u);
  EXPECT_FALSE(hold.holding());
}

}  // namespace
}  // namespace orvane::forward
