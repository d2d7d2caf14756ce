// The adaptive window's rules against a model collector: how it grows, where it settles, how it
// yields to push-back, and that it stays within its bounds.
#include "forward/window_size.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace orvane::forward {
namespace {

using namespace std::chrono_literals;
using Clock = WindowSize::Clock;

// A collector that serves `workers` requests at once, each in `service`, first come first
// served, with requests kept coming so that the window is always full: with n in flight each
// request takes n / workers service times, never less than one. Runs `rounds` round trips and
// returns the window after each; `times` gets every request's time.
std::vector<std::size_t> run(WindowSize& w, std::size_t workers, std::chrono::milliseconds service,
                             int rounds, std::vector<std::chrono::milliseconds>* times = nullptr) {
  std::vector<std::size_t> sizes;
  Clock::time_point now{};
  for (int r = 0; r < rounds; ++r) {
    const std::size_t n = w.size();
    const std::chrono::milliseconds took = std::max<std::chrono::milliseconds>(
        service * static_cast<long>(n) / static_cast<long>(workers), service);
    std::vector<WindowSize::Ticket> tickets;
    for (std::size_t i = 0; i < n; ++i) tickets.push_back(w.started(n));
    for (const auto ticket : tickets) {
      now += took / n;
      w.answered(ticket, took, now);
      if (times != nullptr) times->push_back(took);
    }
    sizes.push_back(w.size());
  }
  return sizes;
}

// One round trip of a collector without a queue: as many requests as the window holds, each
// answered in `took`, spread over `took`; the window after it.
std::size_t round_trip(WindowSize& w, std::chrono::milliseconds took, Clock::time_point& now) {
  const std::size_t n = w.size();
  std::vector<WindowSize::Ticket> tickets;
  for (std::size_t i = 0; i < n; ++i) tickets.push_back(w.started(n));
  for (const auto t : tickets) w.answered(t, took, now += took / n);
  return w.size();
}

TEST(WindowSize, FixedStaysAtItsSize) {
  WindowSize w(8, false);
  EXPECT_EQ(w.size(), 8u);
  run(w, 2, 20ms, 10);
  w.pushed_back(w.started(8));
  EXPECT_EQ(w.size(), 8u);
  EXPECT_EQ(WindowSize(0, false).size(), 1u);
}

TEST(WindowSize, DoublesPerRoundTripUpToItsCeiling) {
  WindowSize w(64, true);
  EXPECT_EQ(w.size(), 1u);
  const auto sizes = run(w, 1000, 20ms, 10);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 4, 8, 16, 32, 64, 64, 64, 64, 64}));
}

TEST(WindowSize, FastGrowthEndsOnceAnswersBeginToSlow) {
  // Rounds at 10 ms, then answers 1.2 times slower: requests begin to wait, which is not yet
  // push-back (1.5 times) but ends the doubling; the window then grows by one per round trip.
  WindowSize w(256, true);
  Clock::time_point now{};
  const auto round = [&](std::chrono::milliseconds took) { return round_trip(w, took, now); };
  EXPECT_EQ(round(10ms), 2u);
  EXPECT_EQ(round(10ms), 4u);
  EXPECT_EQ(round(12ms), 5u);
  EXPECT_EQ(round(12ms), 6u);
  EXPECT_EQ(round(10ms), 7u);  // once ended, it stays ended
}

TEST(WindowSize, SettlesNearWhatTheCollectorServesAtOnce) {
  for (const std::size_t workers : {4u, 16u, 40u}) {
    SCOPED_TRACE(workers);
    WindowSize w(256, true);
    run(w, workers, 20ms, 30);  // past the first growth
    std::vector<std::chrono::milliseconds> times;
    const auto sizes = run(w, workers, 20ms, 200, &times);
    std::size_t served = 0;  // requests in flight that a worker serves, round by round
    for (const std::size_t n : sizes) {
      EXPECT_LE(n, 2 * workers);
      EXPECT_GE(n, workers / 2);
      served += std::min(n, workers);
    }
    // Nearly every worker busy, and requests seldom wait: the window stays near the workers.
    EXPECT_GE(static_cast<double>(served) / static_cast<double>(workers * sizes.size()), 0.9);
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    EXPECT_LE(times[times.size() / 2], 30ms);
  }
}

TEST(WindowSize, HalvesOncePerEpisodeOfPushBackNeverBelowOne) {
  WindowSize w(64, true);
  run(w, 1000, 20ms, 5);
  ASSERT_EQ(w.size(), 32u);
  // A round trip's worth of requests out; all of them pushed back: one episode, one halving.
  std::vector<WindowSize::Ticket> out;
  for (int i = 0; i < 32; ++i) out.push_back(w.started(32));
  for (const auto t : out) w.pushed_back(t);
  EXPECT_EQ(w.size(), 16u);
  // Then it grows by one per round trip, no longer doubling.
  run(w, 1000, 20ms, 3);
  EXPECT_EQ(w.size(), 19u);
  // Push-back round after round, on requests sent after each halving, brings it down to one.
  for (int round = 0; round < 10; ++round) w.pushed_back(w.started(1));
  EXPECT_EQ(w.size(), 1u);
}

// Requests sent before a halving come back slow from the queue it relieved: they do not halve it
// again, nor does a collector that stays busy take it below what it serves.
TEST(WindowSize, QueueLeftByAHalvingDoesNotHalveAgain) {
  WindowSize w(256, true);
  run(w, 1000, 20ms, 6);  // 64
  ASSERT_EQ(w.size(), 64u);
  std::vector<WindowSize::Ticket> out;
  for (int i = 0; i < 64; ++i) out.push_back(w.started(64));
  // A collector of 8 workers: 64 in flight take 8 service times each.
  Clock::time_point now{};
  for (const auto t : out) w.answered(t, 160ms, now += 2ms);
  EXPECT_EQ(w.size(), 32u);
}

TEST(WindowSize, GrowsOnlyWhenItWasFull) {
  WindowSize w(64, true);
  for (int i = 0; i < 20; ++i) {
    const auto t = w.started(1);  // one request at a time: no use for a larger window
    w.answered(t, 20ms);
    if (w.size() > 1) w.started(1);  // still one at a time
  }
  EXPECT_LE(w.size(), 2u);
}

TEST(WindowSize, AUniformlySlowerCollectorIsNotPushBack) {
  // Many workers, 20 ms, then 200 ms for a while, then 20 ms again: no queue at any time, so the
  // slower answers cost at most one halving, given back a round trip later.
  WindowSize w(64, true);
  Clock::time_point now{};
  const auto round = [&](std::chrono::milliseconds took) { return round_trip(w, took, now); };
  for (int i = 0; i < 5; ++i) round(20ms);
  ASSERT_EQ(w.size(), 32u);
  std::size_t least = w.size();
  for (int i = 0; i < 20; ++i) least = std::min(least, round(200ms));
  EXPECT_EQ(least, 16u);
  // The same window delivers a tenth at 200 ms: it grows fast again, not by one per round.
  EXPECT_EQ(w.size(), 64u);
  for (int i = 0; i < 20; ++i) least = std::min(least, round(20ms));
  EXPECT_EQ(least, 16u);
  EXPECT_EQ(w.size(), 64u);
}

TEST(WindowSize, AFewRequestsTurnedAwayAreNotPushBackMoreThanOneInFourAre) {
  struct Case {
    std::size_t every;  // one request in this many turned away (429 or 503)
    std::size_t most;   // the window after 12 round trips at 20 ms, at most
  };
  // The share is judged over 32 answers or more: with one in two turned away the window stays
  // small, far below the 64 it reaches with one in ten (or one in five, which is how one in ten
  // can look when turned-away answers come back first).
  for (const Case c : {Case{10, 64}, Case{5, 64}, Case{2, 5}}) {
    SCOPED_TRACE(c.every);
    WindowSize w(64, true);
    std::size_t n_req = 0;
    std::size_t halvings = 0;
    for (int r = 0; r < 12; ++r) {
      const std::size_t n = w.size();
      std::vector<WindowSize::Ticket> tickets;
      for (std::size_t i = 0; i < n; ++i) tickets.push_back(w.started(n));
      for (const auto t : tickets) {
        if (++n_req % c.every == 0) {
          w.refused(t);
        } else {
          w.answered(t, 20ms, Clock::time_point{});
        }
      }
      halvings += w.size() < n ? 1 : 0;
      // At most one halving per round trip.
      EXPECT_GE(w.size(), n / 2);
    }
    EXPECT_LE(w.size(), c.most);
    if (c.most == 64) {  // not push-back: never halved, grown to the ceiling
      EXPECT_EQ(w.size(), 64u);
      EXPECT_EQ(halvings, 0u);
    }
  }
}

TEST(WindowSize, TurnedAwayShareIsJudgedOverThirtyTwoAnswersWithOneOfSlack) {
  // Grown to its ceiling on answers alone, so that the share starts from nothing; then round
  // trips with so many of their requests turned away. Over 32 answers, 9 turned away (more than
  // one in four, but not by more than one) is no push-back, and 10 is; a share is not judged
  // before 32 answers, however many of the first 16 were turned away, and it is judged once
  // they are.
  struct Case {
    std::size_t ceiling;
    std::vector<std::size_t> refused;  // per round trip after the growth
    std::size_t size;                  // the window after them
  };
  const Case cases[] = {
      {32, {9}, 32},
      {32, {10}, 16},
      {16, {6, 0}, 16},
      {16, {10, 10}, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.refused) + " of rounds of " + std::to_string(c.ceiling));
    WindowSize w(c.ceiling, true);
    Clock::time_point now{};
    while (w.size() < c.ceiling) round_trip(w, 20ms, now);
    // ceiling - 1 answers so far, not judged yet: clean rounds at the ceiling until they are
    // (31 + 32; 15 + 16 + 16).
    for (int i = c.ceiling == 16 ? 2 : 1; i > 0; --i) round_trip(w, 20ms, now);
    ASSERT_EQ(w.size(), c.ceiling);
    for (const std::size_t refused : c.refused) {
      const std::size_t n = w.size();
      std::vector<WindowSize::Ticket> tickets;
      for (std::size_t i = 0; i < n; ++i) tickets.push_back(w.started(n));
      for (std::size_t i = 0; i < n; ++i) {
        if (i < refused) {
          w.refused(tickets[i]);
        } else {
          w.answered(tickets[i], 20ms, now += 1ms);
        }
      }
    }
    EXPECT_EQ(w.size(), c.size);
  }
}

TEST(WindowSize, FindsHowManyConnectionsACollectorServesAndTriesOneMoreAtATime) {
  // A collector with `workers` workers, each holding one kept-alive connection: a connection
  // beyond them waits unserved. The window learns the limit from the first connections that go
  // unserved, and after that never has more than one unproven connection out at once.
  WindowSize w(256, true);
  Clock::time_point now{};
  std::size_t workers = 16;
  std::size_t refusals = 0;
  // One round trip; returns the requests that went unserved in it.
  const auto round = [&] {
    const std::size_t n = w.size();
    std::vector<WindowSize::Ticket> tickets;
    for (std::size_t i = 0; i < n; ++i) tickets.push_back(w.started(i + 1));
    now += 20ms;
    for (std::size_t i = 0; i < std::min(n, workers); ++i) w.answered(tickets[i], 20ms, now);
    w.served(std::min(n, workers), now);
    if (n <= workers) return std::size_t{0};
    // Past the age limit their connections are still setting up: they go out again.
    w.connections_refused(workers, workers, now);
    ++refusals;
    for (std::size_t i = workers; i < n; ++i) w.answered(w.started(workers), 20ms, now);
    return n - workers;
  };
  std::size_t unserved = 0;
  while (refusals == 0) unserved = round();
  EXPECT_EQ(unserved, 16u);  // the doubling from 16 to 32 found the limit
  EXPECT_EQ(w.size(), 16u);
  EXPECT_EQ(w.connections(), 16u);
  // Remembered: no connection beyond the limit is tried for a while.
  const Clock::time_point found = now;
  while (now - found < WindowSize::kProbeAfter - 100ms) EXPECT_EQ(round(), 0u);
  EXPECT_EQ(w.size(), 16u);
  // Then one more at a time; unserved, it costs one request that goes out again.
  while (now - found < WindowSize::kProbeAfter + 1s) EXPECT_LE(round(), 1u);
  EXPECT_EQ(refusals, 2u);
  EXPECT_EQ(w.size(), 16u);
  // A collector that serves more now is followed one proven connection at a time.
  workers = 20;
  const Clock::time_point grown = now;
  while (now - grown < WindowSize::kProbeAfter + 1s) EXPECT_LE(round(), 1u);
  EXPECT_EQ(refusals, 3u);
  EXPECT_EQ(w.size(), 20u);
  EXPECT_EQ(w.connections(), 20u);
}

TEST(WindowSize, ARequestOutMuchLongerThanTheQuickestIsPushBackBeforeItsTimeLimit) {
  WindowSize w(64, true);
  EXPECT_EQ(w.age_limit(), WindowSize::Duration::max());  // nothing measured yet
  run(w, 1000, 20ms, 5);
  ASSERT_EQ(w.size(), 32u);
  EXPECT_EQ(w.age_limit(), std::chrono::nanoseconds(160ms));
  // A request stuck at the collector while the others answer: halved as it crosses the age.
  const auto stuck = w.started(32);
  w.aged(stuck, 170ms);
  EXPECT_EQ(w.size(), 16u);
  // Judged like a slow round: the smaller window did not bring the time down, so the collector
  // is slower rather than queueing, and the size comes back.
  run(w, 1000, 170ms, 1);
  EXPECT_EQ(w.size(), 32u);
}

TEST(WindowSize, ForgetsTheQuickestAfterAWhile) {
  // A collector that moved from 5 ms to 40 ms away: taken as push-back at first, then measured
  // anew, after which the window grows again.
  WindowSize w(64, true);
  Clock::time_point now{};
  const auto round = [&](std::chrono::milliseconds took) { round_trip(w, took, now); };
  for (int i = 0; i < 4; ++i) round(5ms);
  ASSERT_EQ(w.size(), 16u);
  round(40ms);
  EXPECT_EQ(w.size(), 8u);
  for (int i = 0; i < 40 * 30; ++i) round(40ms);
  EXPECT_GT(w.size(), 16u);
}

}  // namespace
}  // namespace orvane::forward
