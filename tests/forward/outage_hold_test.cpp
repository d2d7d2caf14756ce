// The outage hold on its own: what it keeps, in which order, the room it keeps for a try, how
// each outage's figures add up, and the pause before each try.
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
using test::field;
using test::make_event;
using Origin = Batch::Origin;

std::vector<std::uint64_t> stamps(const std::vector<event::EbpfEvent>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.ts);
  return out;
}

// The request for `e`, an event of `origin`, was not taken: the hold keeps it if it has room.
bool not_taken(OutageHold& hold, event::EbpfEvent& e, Origin origin,
               std::optional<std::chrono::seconds> retry_after = std::nullopt) {
  const Ending end{.delivery = Delivery::NotTaken,
                   .signal = WindowSignal::PushedBack,
                   .held = hold.room_for(origin) == HoldRoom::Room};
  hold.ended(end, e, origin, "connection refused", retry_after);
  return end.held;
}

// The request for an event of `origin` ended otherwise, as `outcome`; true when held events are
// to go out.
bool ended(OutageHold& hold, Origin origin, RequestOutcome outcome, Delivery delivery) {
  event::EbpfEvent e = make_event("198.18.0.2", 80, 99);
  return hold.ended({.outcome = outcome, .delivery = delivery}, e, origin, "timed out",
                    std::nullopt);
}

TEST(OutageHoldAlone, KeepsRoomForTheTryAndPutsItsEventBackInFront) {
  asio::io_context io;
  ForwardStats stats;
  OutageHold hold(io.get_executor(), 3, 1min, stats);
  std::vector<std::string> lines = test::capture_log([&] {
    auto e1 = make_event("198.18.0.2", 80, 1);
    auto e2 = make_event("198.18.0.2", 80, 2);
    EXPECT_TRUE(not_taken(hold, e1, Origin::Flush));
    EXPECT_TRUE(hold.holding());
    EXPECT_TRUE(not_taken(hold, e2, Origin::Flush));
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
    EXPECT_TRUE(not_taken(hold, tried, Origin::Try));
    EXPECT_FALSE(hold.trying());
  });
  EXPECT_EQ(count_starting(lines, " WARN OrvaneGate unreachable: holding events"), 1u);
  EXPECT_EQ(stats.held.load(), 3u);
  EXPECT_EQ(stats.hold_dropped.load(), 1u);
  EXPECT_EQ(stats.requests_held.load(), 3u);  // e1, e2 and the try
  EXPECT_EQ(hold.figures().held, 4u);         // e1 to e4: the try's event is counted once
  EXPECT_EQ(hold.figures().dropped, 1u);

  // Back: everything goes out oldest first; what had not left when it was lost again returns
  // in front, in its order.
  std::vector<event::EbpfEvent> out;
  lines = test::capture_log([&] {
    EXPECT_TRUE(ended(hold, Origin::Flush, RequestOutcome::Sent, Delivery::Taken));
    EXPECT_FALSE(hold.holding());
    hold.take_all(out);
  });
  EXPECT_EQ(stamps(out), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_TRUE(hold.empty());
  EXPECT_EQ(stats.held.load(), 0u);
  auto e5 = make_event("198.18.0.2", 80, 5);
  lines = test::capture_log([&] { EXPECT_TRUE(not_taken(hold, e5, Origin::Flush)); });
  hold.put_back(std::span(out).subspan(1));
  std::vector<event::EbpfEvent> again;
  hold.take_all(again);
  EXPECT_EQ(stamps(again), (std::vector<std::uint64_t>{2, 3, 5}));
  EXPECT_EQ(hold.abandon(), 0u);
  EXPECT_FALSE(hold.holding());
}

TEST(OutageHoldAlone, EachOutagesLineAddsUpItsOwnEvents) {
  // Two outages. The first: three held and one dropped; the try is delivered with a "block"
  // verdict, one held event fails (a 502) once the collector is back, the last is lost again
  // with the collector and only then delivered. Its line comes once all four have ended, and
  // the second outage's line counts nothing of the first.
  asio::io_context io;
  ForwardStats stats;
  OutageHold hold(io.get_executor(), 3, 1min, stats);
  std::vector<std::string> lines = test::capture_log([&] {
    for (std::uint64_t ts = 1; ts <= 3; ++ts) {
      auto e = make_event("198.18.0.2", 80, ts);
      EXPECT_TRUE(not_taken(hold, e, Origin::Flush));
    }
    auto full = make_event("198.18.0.2", 80, 4);
    EXPECT_FALSE(not_taken(hold, full, Origin::Flush));
    ASSERT_TRUE(hold.try_ready());
    event::EbpfEvent tried;
    hold.take_try(tried);
    EXPECT_TRUE(ended(hold, Origin::Try, RequestOutcome::Blocked, Delivery::Taken));
    std::vector<event::EbpfEvent> out;
    hold.take_all(out);
    ASSERT_EQ(out.size(), 2u);
    ended(hold, Origin::Hold, RequestOutcome::HttpError, Delivery::Unknown);
    EXPECT_TRUE(not_taken(hold, out[1], Origin::Hold));  // lost again: held again
    EXPECT_TRUE(hold.holding());
    EXPECT_EQ(hold.figures().pending(), 1u);
    ASSERT_TRUE(hold.try_ready());
    hold.take_try(tried);
    ended(hold, Origin::Try, RequestOutcome::Sent, Delivery::Taken);
  });
  std::vector<std::string> back;
  for (const auto& l : lines) {
    if (l.starts_with(" INFO OrvaneGate answers again ")) back.push_back(l);
  }
  ASSERT_EQ(back.size(), 1u) << testing::PrintToString(lines);
  EXPECT_EQ(back[0], " INFO OrvaneGate answers again held=4 delivered=2 failed=1 dropped=1");

  lines = test::capture_log([&] {
    auto e = make_event("198.18.0.2", 80, 5);
    EXPECT_TRUE(not_taken(hold, e, Origin::Flush));
    ASSERT_TRUE(hold.try_ready());
    event::EbpfEvent tried;
    hold.take_try(tried);
    EXPECT_FALSE(ended(hold, Origin::Try, RequestOutcome::Sent, Delivery::Taken));
  });
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), " INFO OrvaneGate answers again held=1 delivered=1 failed=0 dropped=0");
}

TEST(OutageHoldAlone, PausesGrowForTriesThatFindItAwayAndRetryAfterCountsOnce) {
  asio::io_context io;
  ForwardStats stats;
  OutageHold hold(io.get_executor(), 10, 1min, stats);
  const auto next_try_in = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(hold.next_try_at() -
                                                                 std::chrono::steady_clock::now());
  };
  test::capture_log([&] {
    // A 503 that asks for 3 s: the first try waits for it. Two more events come meanwhile.
    auto e = make_event("198.18.0.2", 80, 1);
    not_taken(hold, e, Origin::Flush, std::chrono::seconds(3));
    for (std::uint64_t ts = 2; ts <= 3; ++ts) {
      auto later = make_event("198.18.0.2", 80, ts);
      EXPECT_TRUE(hold.keep_new(later));
    }
    EXPECT_GT(next_try_in(), 2500ms);
    // That try hangs: it found the collector away, and the next waits the pause, longer now,
    // not the 3 s again.
    ASSERT_TRUE(hold.try_ready());
    event::EbpfEvent tried;
    hold.take_try(tried);
    ended(hold, Origin::Try, RequestOutcome::Unreachable, Delivery::Hung);
    EXPECT_EQ(hold.pause(), 200ms);
    EXPECT_LE(next_try_in(), 200ms);
    // Not reached again (no Retry-After this time): longer still.
    ASSERT_TRUE(hold.try_ready());
    hold.take_try(tried);
    not_taken(hold, tried, Origin::Try);
    EXPECT_EQ(hold.pause(), 400ms);
    EXPECT_LE(next_try_in(), 400ms);
    // One that may have been taken (a 502) keeps the pause.
    ASSERT_TRUE(hold.try_ready());
    hold.take_try(tried);
    ended(hold, Origin::Try, RequestOutcome::HttpError, Delivery::Unknown);
    EXPECT_EQ(hold.pause(), 400ms);
  });
}

}  // namespace
}  // namespace orvane::forward
