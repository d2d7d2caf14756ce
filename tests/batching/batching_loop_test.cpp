#include "batching/batching_loop.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <functional>
#include <map>

#include "support/events.hpp"

namespace orvane::batching {
namespace {

using namespace std::chrono_literals;
using event::EbpfEvent;
using Sender = channel::Sender<EbpfEvent>;

using test::event_with_id;

struct Batch {
  std::vector<std::uint64_t> ids;
  Clock::time_point at;
};

// Stands in for the forwarder: records every flush; `stop` decides when the loop should end,
// which it does through a failing flush, as in production.
struct RecordingForwarder {
  std::vector<EbpfEvent> buffer;
  std::vector<Batch> batches;
  std::function<bool(const RecordingForwarder&)> stop;

  void add(EbpfEvent&& e) { buffer.push_back(std::move(e)); }
  std::size_t pending() const { return buffer.size(); }

  asio::awaitable<Status> flush() {
    Batch b{{}, Clock::now()};
    for (auto& e : buffer) b.ids.push_back(e.ts);
    buffer.clear();
    batches.push_back(std::move(b));
    if (stop && stop(*this)) co_return Error("stop requested");
    co_return Status{};
  }

  std::size_t events() const {
    std::size_t n = 0;
    for (const auto& b : batches) n += b.ids.size();
    return n;
  }
};

// One timed send: wait `after` since the previous one, then send `id`.
struct Step {
  Clock::duration after;
  std::uint64_t id;
};

asio::awaitable<void> produce(Sender tx, std::vector<Step> steps) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (const Step& s : steps) {
    if (s.after > Clock::duration::zero()) {
      pause.expires_after(s.after);
      co_await pause.async_wait(asio::use_awaitable);
    }
    EbpfEvent e = event_with_id(s.id);
    if (!co_await tx.send(e)) co_return;
  }
}

struct RunResult {
  std::optional<Error> error;  // nothing: the loop was still running at the time limit
  Clock::time_point started;
};

// Runs the loop on this thread with producers on a pool, for at most `limit`.
RunResult run_loop(RecordingForwarder& fwd, std::size_t batch_size, std::uint64_t interval_ms,
                   std::vector<std::vector<Step>> producers, Clock::duration limit = 3s,
                   bool close_after_producers = false) {
  asio::io_context ctx;
  asio::thread_pool pool(2);
  RunResult result;
  {
    auto [tx, rx] = channel::make_channel<EbpfEvent>(1000);
    for (auto& steps : producers)
      asio::co_spawn(pool, produce(tx, std::move(steps)), asio::detached);
    if (close_after_producers) {
      auto gone = std::move(tx);
    }
    result.started = Clock::now();
    asio::co_spawn(
        ctx, run_batching_loop(fwd, rx, batch_size, duration_from_ms(interval_ms), result.started),
        [&](std::exception_ptr ep, Status s) {
          if (ep) std::rethrow_exception(ep);
          EXPECT_FALSE(s.ok()) << "the loop never ends with success";
          if (!s) result.error = std::move(s).error();
        });
    ctx.run_for(limit);
    ctx.stop();
  }
  pool.join();
  return result;
}

std::vector<Step> burst(std::uint64_t first, std::uint64_t count, Clock::duration gap = 0ms) {
  std::vector<Step> steps;
  for (std::uint64_t i = 0; i < count; ++i) steps.push_back({gap, first + i});
  return steps;
}

TEST(BatchingLoop, FullBatchIsFlushedAtExactlyBatchSizeInOrder) {
  RecordingForwarder fwd;
  fwd.stop = [](const auto& f) { return f.batches.size() == 2; };
  const RunResult r = run_loop(fwd, 10, 60'000, {burst(1, 20)});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "stop requested");
  ASSERT_EQ(fwd.batches.size(), 2u);
  EXPECT_EQ(fwd.batches[0].ids, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(fwd.batches[1].ids.front(), 11u);
  EXPECT_EQ(fwd.batches[1].ids.size(), 10u);
}

TEST(BatchingLoop, BatchSizeZeroOrOneFlushesEveryEventAlone) {
  for (const std::size_t batch_size : {0u, 1u}) {
    RecordingForwarder fwd;
    fwd.stop = [](const auto& f) { return f.events() == 5; };
    const RunResult r = run_loop(fwd, batch_size, 60'000, {burst(1, 5)});
    ASSERT_TRUE(r.error) << batch_size;
    ASSERT_EQ(fwd.batches.size(), 5u) << batch_size;
    for (std::uint64_t i = 0; i < 5; ++i) {
      EXPECT_EQ(fwd.batches[i].ids, std::vector<std::uint64_t>{i + 1});
    }
  }
}

TEST(BatchingLoop, LoneEventIsFlushedOneIntervalAfterItArrived) {
  RecordingForwarder fwd;
  fwd.stop = [](const auto& f) { return f.events() == 1; };
  const RunResult r = run_loop(fwd, 10, 80, {{{200ms, 42}}});
  ASSERT_TRUE(r.error);
  const Batch& last = fwd.batches.back();
  EXPECT_EQ(last.ids, std::vector<std::uint64_t>{42});
  // Sent at about 200 ms; the flush follows one interval after the event, not after loop start.
  const auto at = last.at - r.started;
  EXPECT_GE(at, 275ms);
  EXPECT_LT(at, 450ms);
  // The quiet timer flushed the empty buffer before the event came.
  EXPECT_GE(fwd.batches.size(), 2u);
  EXPECT_TRUE(fwd.batches.front().ids.empty());
}

TEST(BatchingLoop, SteadyTrafficFlushesOnTheFirstEventPastTheInterval) {
  // Events every 90 ms with an interval of 150 ms: the quiet timer never fires, and every
  // second event finds the interval passed since the last flush.
  RecordingForwarder fwd;
  fwd.stop = [](const auto& f) { return f.batches.size() == 3; };
  const RunResult r = run_loop(fwd, 10, 150, {burst(1, 6, 90ms)});
  ASSERT_TRUE(r.error);
  ASSERT_EQ(fwd.batches.size(), 3u);
  EXPECT_EQ(fwd.batches[0].ids, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(fwd.batches[1].ids, (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(fwd.batches[2].ids, (std::vector<std::uint64_t>{5, 6}));
}

TEST(BatchingLoop, NoEventsGiveEmptyTimerFlushes) {
  RecordingForwarder fwd;
  fwd.stop = [](const auto& f) { return f.batches.size() == 4; };
  const RunResult r = run_loop(fwd, 10, 40, {});
  ASSERT_TRUE(r.error);
  for (const auto& b : fwd.batches) EXPECT_TRUE(b.ids.empty());
  EXPECT_GE(fwd.batches[3].at - r.started, 150ms);
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

TEST(BatchingLoop, ZeroIntervalFlushesEachEventAndIdlesWithoutSpinning) {
  RecordingForwarder fwd;
  const double cpu_before = thread_cpu_ms();
  // Three events, then 400 ms of silence before the loop is stopped from outside.
  const RunResult r = run_loop(fwd, 10, 0, {{{0ms, 1}, {30ms, 2}, {30ms, 3}}}, 500ms);
  const double cpu_used = thread_cpu_ms() - cpu_before;
  EXPECT_FALSE(r.error);
  ASSERT_EQ(fwd.batches.size(), 3u);  // one per event, and nothing while idle
  for (std::uint64_t i = 0; i < 3; ++i)
    EXPECT_EQ(fwd.batches[i].ids, std::vector<std::uint64_t>{i + 1});
  EXPECT_LT(cpu_used, 100.0) << "the loop thread spun while idle";
}

TEST(BatchingLoop, MaximumIntervalNeverFlushesOnTime) {
  RecordingForwarder fwd;
  const RunResult r = run_loop(fwd, 3, 18446744073709551615ull, {burst(1, 7)}, 300ms);
  EXPECT_FALSE(r.error);
  ASSERT_EQ(fwd.batches.size(), 2u);  // the seventh event waits for a full batch
  EXPECT_EQ(fwd.batches[0].ids, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(fwd.batches[1].ids, (std::vector<std::uint64_t>{4, 5, 6}));
  EXPECT_EQ(duration_from_ms(18446744073709551615ull), Clock::duration::max());
  EXPECT_EQ(duration_from_ms(1500), 1500ms);
}

TEST(BatchingLoop, DeadlinesSaturateInsteadOfOverflowing) {
  const Clock::time_point now = Clock::now();
  constexpr std::uint64_t kLastExact = 9'223'372'036'854ull;  // milliseconds
  for (const std::uint64_t ms :
       {kLastExact - 1, kLastExact, kLastExact + 1, std::uint64_t{18446744073709551615ull}}) {
    const Clock::time_point deadline = deadline_after(now, duration_from_ms(ms));
    EXPECT_GE(deadline, now) << ms;
    EXPECT_EQ(deadline, Clock::time_point::max()) << ms;
  }
  EXPECT_EQ(deadline_after(now, 250ms), now + 250ms);
}

TEST(BatchingLoop, ClosedChannelKeepsTheLoopFlushingOnTime) {
  RecordingForwarder fwd;
  const RunResult r = run_loop(fwd, 10, 50, {{{0ms, 1}, {0ms, 2}}}, 400ms,
                               /*close_after_producers=*/true);
  EXPECT_FALSE(r.error);  // still running when stopped from outside
  std::vector<std::uint64_t> all;
  for (const auto& b : fwd.batches) all.insert(all.end(), b.ids.begin(), b.ids.end());
  EXPECT_EQ(all, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_GE(fwd.batches.size(), 4u);  // the timer keeps firing after the channel closed
  EXPECT_TRUE(fwd.batches.back().ids.empty());
}

TEST(BatchingLoop, CoinDecidesBetweenDueTimerAndWaitingEvent) {
  // An interval of one nanosecond: each pass's timer is due as soon as the pass begins, and with
  // events waiting from the start both are ready in every pass, so the coin alone decides.
  for (const bool take_event : {false, true}) {
    RecordingForwarder fwd;
    fwd.stop = [](const auto& f) { return f.batches.size() == 10; };
    std::size_t tosses = 0;
    asio::io_context ctx;
    auto [tx, rx] = channel::make_channel<EbpfEvent>(1000);
    for (std::uint64_t id = 1; id <= 20; ++id) {
      EbpfEvent e = event_with_id(id);
      ASSERT_TRUE(tx.try_send(e));
    }
    std::optional<Status> outcome;
    asio::co_spawn(
        ctx,
        run_batching_loop(fwd, rx, 10, std::chrono::nanoseconds(1), Clock::now(), nullptr,
                          [&] {
                            ++tosses;
                            return take_event;
                          }),
        [&](std::exception_ptr ep, Status s) {
          if (ep) std::rethrow_exception(ep);
          outcome = std::move(s);
        });
    ctx.run_for(3s);
    ASSERT_TRUE(outcome) << take_event;
    ASSERT_EQ(fwd.batches.size(), 10u);
    EXPECT_EQ(tosses, 10u) << take_event;
    for (std::size_t i = 0; i < fwd.batches.size(); ++i) {
      // Heads: the event, flushed at once as the interval has passed. Tails: the timer, with
      // the event left waiting in the channel.
      EXPECT_EQ(fwd.batches[i].ids,
                take_event ? std::vector<std::uint64_t>{i + 1} : std::vector<std::uint64_t>{})
          << take_event << " batch " << i;
    }
  }
}

TEST(BatchingLoop, StressEveryEventExactlyOnceInPerProducerOrder) {
  constexpr std::uint64_t kProducers = 4;
  constexpr std::uint64_t kPerProducer = 50'000;
  RecordingForwarder fwd;
  fwd.stop = [](const auto& f) { return f.events() >= kProducers * kPerProducer; };
  std::vector<std::vector<Step>> producers;
  for (std::uint64_t p = 0; p < kProducers; ++p) producers.push_back(burst(p << 32, kPerProducer));
  const RunResult r = run_loop(fwd, 7, 1, std::move(producers), 60s);
  ASSERT_TRUE(r.error) << "the loop did not see every event in time";
  std::map<std::uint64_t, std::uint64_t> next;  // producer -> next expected sequence number
  std::size_t timer_flushes = 0;
  for (const auto& b : fwd.batches) {
    EXPECT_LE(b.ids.size(), 7u);
    if (b.ids.size() < 7) ++timer_flushes;
    for (const std::uint64_t id : b.ids) {
      const std::uint64_t producer = id >> 32;
      ASSERT_EQ(id & 0xFFFFFFFF, next[producer]) << "lost, duplicated or reordered";
      ++next[producer];
    }
  }
  EXPECT_EQ(fwd.events(), kProducers * kPerProducer);
  for (std::uint64_t p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer);
  RecordProperty("timer_or_partial_flushes", static_cast<int>(timer_flushes));
}

}  // namespace
}  // namespace orvane::batching
