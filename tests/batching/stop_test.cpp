// The orderly stop against forwarders whose requests take time and can be abandoned, or are
// answered at once, with the batching loop in front of it.
#include "batching/stop.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <optional>

#include "support/events.hpp"

namespace orvane::batching {
namespace {

using namespace std::chrono_literals;
using event::EbpfEvent;

using test::event_with_id;

struct Ended {
  std::uint64_t delivered = 0;
  std::uint64_t failed = 0;
};

// Stands in for the forwarder: each event's request takes `per_event`, one at a time; abandon()
// ends the request in flight and the rest of the running flush, as the real one does. Events
// whose id is a multiple of `fail_every` fail instead of being delivered.
struct SlowForwarder {
  SlowForwarder(asio::any_io_executor ex, Clock::duration per, bool fail = false)
      : executor(std::move(ex)), per_event(per), fail_next_flush(fail) {}

  asio::any_io_executor executor;
  Clock::duration per_event;
  std::vector<EbpfEvent> buffer;
  std::vector<std::size_t> batch_sizes;
  std::vector<std::uint64_t> answered_ids;
  std::uint64_t failed = 0;
  std::uint64_t fail_every = 0;
  bool fail_next_flush;

  asio::awaitable<Status> flush() {
    if (fail_next_flush) co_return Error("serialize event");
    std::vector<EbpfEvent> batch;
    batch.swap(buffer);
    batch_sizes.push_back(batch.size());
    running_ = batch.size();
    const std::uint64_t generation = generation_;
    for (const EbpfEvent& e : batch) {
      asio::steady_timer request(executor, per_event);
      request_ = &request;
      asio::error_code ec;
      co_await request.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      request_ = nullptr;
      if (generation != generation_) co_return Status{};  // abandoned
      if (fail_every != 0 && e.ts % fail_every == 0) {
        ++failed;
      } else {
        answered_ids.push_back(e.ts);
      }
      --running_;
    }
    co_return Status{};
  }
  Ended ended() const { return {answered_ids.size(), failed}; }
  void add(EbpfEvent&& e) { buffer.push_back(std::move(e)); }
  std::size_t pending() const { return buffer.size(); }
  std::size_t abandon() {
    ++generation_;
    if (request_ != nullptr) request_->cancel();
    const std::size_t dropped = std::exchange(running_, 0) + buffer.size();
    buffer.clear();
    return dropped;
  }

 private:
  asio::steady_timer* request_ = nullptr;
  std::size_t running_ = 0;
  std::uint64_t generation_ = 0;
};

// A forwarder whose every request is answered at once, within its flush.
struct InstantForwarder {
  std::vector<EbpfEvent> buffer;
  std::vector<std::size_t> batch_sizes;
  std::uint64_t sent = 0;
  asio::awaitable<Status> flush() {
    batch_sizes.push_back(buffer.size());
    sent += buffer.size();
    buffer.clear();
    co_return Status{};
  }
  Ended ended() const { return {sent, 0}; }
  void add(EbpfEvent&& e) { buffer.push_back(std::move(e)); }
  std::size_t pending() const { return buffer.size(); }
  std::size_t abandon() {
    const std::size_t dropped = buffer.size();
    buffer.clear();
    return dropped;
  }
};

// What a stop's ledger says once the stop is done.
struct Figures {
  std::uint64_t pending = 0, delivered = 0, failed = 0, abandoned = 0;
};

Figures figures_of(const StopLedger& ledger) {
  return {ledger.pending(), ledger.delivered(), ledger.failed(), ledger.abandoned()};
}

// The totals a stop reads of a stand-in forwarder; `taken` counts every event it is ever handed.
template <typename F>
ReadTotals totals_of(const F& fwd, const std::uint64_t& taken) {
  return [&fwd, &taken] {
    const Ended e = fwd.ended();
    return StopReading{.taken = taken, .delivered = e.delivered, .failed = e.failed};
  };
}

struct Outcome {
  std::optional<Status> finished;
  Figures figures;
  Clock::duration took{};
};

// How run_stop sets the stop up.
struct StopRun {
  std::size_t queued = 0;    // events in the channel when the stop begins
  std::size_t buffered = 0;  // events in the forwarder's buffer then
  std::size_t batch_size = 10;
  Clock::duration timeout = 5s;
  // When the last reader ends (never when nothing); it hands over `late` more events just
  // before.
  std::optional<Clock::duration> close_after = 0ms;
  std::size_t late = 0;
};

// The readers' grace past the deadline, short for the tests.
constexpr Clock::duration kGrace = 200ms;

// Puts the events where `run` says, begins the stop, and runs it to its end. Event ids count
// from 1, in the order they were pending: buffer, channel, late.
template <typename F>
Outcome run_stop(asio::io_context& ctx, F& fwd, const StopRun& run) {
  auto [tx, rx] = channel::make_channel<EbpfEvent>(1000);
  const Ended before = fwd.ended();
  // Those a reader brings late were taken before the stop, like records still in a ring.
  const std::uint64_t taken =
      before.delivered + before.failed + run.buffered + run.queued + run.late;
  std::uint64_t id = 0;
  for (std::size_t i = 0; i < run.buffered; ++i) fwd.add(event_with_id(++id));
  for (std::size_t i = 0; i < run.queued; ++i) {
    EbpfEvent e = event_with_id(++id);
    EXPECT_TRUE(tx.try_send(e));
  }
  std::optional<channel::Sender<EbpfEvent>> sender(std::move(tx));
  asio::steady_timer closer(ctx);
  if (run.close_after) {
    closer.expires_after(*run.close_after);
    closer.async_wait([&](const asio::error_code& ec) {
      if (ec) return;
      for (std::size_t i = 0; i < run.late; ++i) {
        EbpfEvent e = event_with_id(++id);
        EXPECT_TRUE(sender->try_send(e));
      }
      sender.reset();
    });
  }
  Stop stop(ctx.get_executor(), fwd, rx, run.timeout, totals_of(fwd, taken), kGrace);
  Outcome out;
  const auto started = Clock::now();
  EXPECT_TRUE(stop.begin());
  EXPECT_FALSE(stop.begin()) << "a stop begins once";
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        out.finished = co_await stop.finish(run.batch_size);
        out.took = Clock::now() - started;
        closer.cancel();
      },
      [](std::exception_ptr ep) {
        if (ep) std::rethrow_exception(ep);
      });
  ctx.run_for(10s);
  out.figures = figures_of(stop.ledger());
  if (out.finished && out.finished->ok()) {
    const Figures& f = out.figures;
    EXPECT_EQ(f.pending, run.buffered + run.queued + run.late);
    EXPECT_EQ(f.pending, f.delivered + f.failed + f.abandoned) << "the ledger does not add up";
  }
  return out;
}

TEST(Stop, DeliversOrAbandonsEveryPendingEventByTheDeadline) {
  struct Case {
    const char* name;
    Clock::duration per_event;
    StopRun run;
    std::uint64_t delivered, abandoned;  // abandoned: ~0 means "the rest"
    Clock::duration at_least, at_most;
  };
  constexpr std::uint64_t kRest = ~0ull;
  const Case cases[] = {
      {"everything in time",
       1ms,
       {.queued = 25, .buffered = 3, .close_after = 50ms},
       28,
       0,
       0ms,
       1s},
      {"readers end late: wait for them",
       0ms,
       {.queued = 5, .close_after = 400ms},
       5,
       0,
       400ms,
       1500ms},
      {"slow collector: cut at the deadline",
       100ms,
       {.queued = 30, .timeout = 550ms},
       5,
       kRest,
       550ms,
       800ms},
      {"a reader never ends: the deadline and its grace end the wait",
       0ms,
       {.queued = 3, .buffered = 2, .timeout = 300ms, .close_after = std::nullopt},
       5,
       0,
       500ms,
       800ms},
      {"nothing pending", 0ms, {}, 0, 0, 0ms, 200ms},
      {"deadline 0: what is in the channel and the buffer is abandoned",
       10ms,
       {.queued = 6, .buffered = 4, .timeout = 0ms},
       0,
       10,
       0ms,
       200ms},
      {"what a reader brings after the deadline is abandoned",
       100ms,
       {.queued = 3, .timeout = 150ms, .close_after = 250ms, .late = 4},
       1,
       kRest,
       250ms,
       600ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    SlowForwarder fwd(ctx.get_executor(), c.per_event);
    const Outcome out = run_stop(ctx, fwd, c.run);
    ASSERT_TRUE(out.finished.has_value()) << "the stop did not end";
    ASSERT_TRUE(out.finished->ok());
    const Figures& t = out.figures;
    const std::uint64_t total = c.run.queued + c.run.buffered + c.run.late;
    // The boundary request may or may not make it at exactly the deadline.
    if (c.abandoned == kRest) {
      EXPECT_GE(t.delivered, c.delivered - 1);
      EXPECT_LE(t.delivered, c.delivered);
    } else {
      EXPECT_EQ(t.delivered, c.delivered);
      EXPECT_EQ(t.abandoned, c.abandoned);
    }
    EXPECT_EQ(t.failed, 0u);
    EXPECT_EQ(t.delivered + t.abandoned, total) << "an event went unaccounted for";
    EXPECT_EQ(t.delivered, fwd.answered_ids.size());
    for (std::size_t i = 0; i < fwd.answered_ids.size(); ++i) {
      EXPECT_EQ(fwd.answered_ids[i], i + 1) << "delivered out of order";
    }
    for (const std::size_t size : fwd.batch_sizes) EXPECT_LE(size, c.run.batch_size);
    EXPECT_GE(out.took, c.at_least);
    EXPECT_LE(out.took, c.at_most);
  }
}

// The stop's figures are its own: events that ended before it began are in none of them, and
// a request that failed during it counts as failed, not delivered.
TEST(Stop, CountsOnlyWhatEndsDuringTheStop) {
  asio::io_context ctx;
  SlowForwarder fwd(ctx.get_executor(), 1ms);
  fwd.fail_every = 3;
  for (std::uint64_t id = 101; id <= 104; ++id) fwd.add(event_with_id(id));
  std::optional<Status> before;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { before = co_await fwd.flush(); },
      [](std::exception_ptr ep) {
        if (ep) std::rethrow_exception(ep);
      });
  ctx.run_for(5s);
  ASSERT_TRUE(before.has_value() && before->ok());
  ASSERT_EQ(fwd.ended().delivered + fwd.ended().failed, 4u);
  ctx.restart();

  const Outcome out = run_stop(ctx, fwd, {.queued = 10, .buffered = 2});
  ASSERT_TRUE(out.finished.has_value() && out.finished->ok());
  const Figures& t = out.figures;
  // Ids 1 to 12: 3, 6, 9 and 12 fail.
  EXPECT_EQ(t.delivered, 8u);
  EXPECT_EQ(t.failed, 4u);
  EXPECT_EQ(t.abandoned, 0u);
}

TEST(Stop, InstantAnswersDeliverEverything) {
  asio::io_context ctx;
  InstantForwarder fwd;
  const Outcome out = run_stop(ctx, fwd, {.queued = 500, .buffered = 7, .batch_size = 1000});
  ASSERT_TRUE(out.finished.has_value());
  ASSERT_TRUE(out.finished->ok());
  EXPECT_EQ(out.figures.delivered, 507u);
  EXPECT_EQ(out.figures.abandoned, 0u);
}

TEST(Stop, FailingFlushEndsTheStopWithItsError) {
  asio::io_context ctx;
  SlowForwarder fwd(ctx.get_executor(), 0ms, true);
  const Outcome out = run_stop(ctx, fwd, {.queued = 2});
  ASSERT_TRUE(out.finished.has_value());
  ASSERT_FALSE(out.finished->ok());
  EXPECT_EQ(out.finished->error().message(), "serialize event");
}

// The loop, told to stop while it waits with a partial batch, returns at once with success and
// leaves that batch to the stop, which delivers it with the events still queued.
TEST(Stop, BatchingLoopHandsOverToTheStop) {
  asio::io_context ctx;
  InstantForwarder fwd;
  auto [tx, rx] = channel::make_channel<EbpfEvent>(1000);
  for (std::uint64_t id = 1; id <= 3; ++id) {
    EbpfEvent e = event_with_id(id);
    ASSERT_TRUE(tx.try_send(e));
  }
  const std::uint64_t taken = 4;
  Stop stop(ctx.get_executor(), fwd, rx, 5s, totals_of(fwd, taken));
  std::optional<Status> loop_end;
  std::optional<Status> finished;
  Clock::time_point stopped_at{};
  Clock::time_point returned_at{};
  // The batch never fills and the interval is an hour: only the stop ends the loop.
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        loop_end = co_await run_batching_loop(fwd, rx, 1000, duration_from_ms(3'600'000),
                                              Clock::now(), &stop.requested());
        returned_at = Clock::now();
        finished = co_await stop.finish(1000);
      },
      [](std::exception_ptr ep) {
        if (ep) std::rethrow_exception(ep);
      });
  asio::steady_timer signal(ctx, 100ms);
  signal.async_wait([&](const asio::error_code&) {
    stopped_at = Clock::now();
    stop.begin();
    EbpfEvent late = event_with_id(4);
    EXPECT_TRUE(tx.try_send(late));
    auto gone = std::move(tx);  // the last reader ends
  });
  ctx.run_for(5s);
  ASSERT_TRUE(loop_end.has_value());
  EXPECT_TRUE(loop_end->ok());
  EXPECT_LT(returned_at - stopped_at, 50ms);
  EXPECT_TRUE(fwd.batch_sizes.size() == 1 && fwd.batch_sizes[0] == 4u)
      << "the loop flushed before the stop, or the stop split a small batch";
  ASSERT_TRUE(finished.has_value() && finished->ok());
  EXPECT_EQ(stop.ledger().pending(), 4u);
  EXPECT_EQ(stop.ledger().delivered(), 4u);
  EXPECT_EQ(stop.ledger().abandoned(), 0u);
}

// Records that made no event settle before the stop and fail during it.
TEST(StopLedger, UndecodableRecordsSettleBeforeTheStopAndFailDuringIt) {
  StopLedger ledger;
  ledger.open({.taken = 100, .undecodable = 5, .delivered = 60, .failed = 10});
  ledger.add_abandoned(3);
  ledger.close({.taken = 100, .undecodable = 7, .delivered = 80, .failed = 13});
  EXPECT_EQ(ledger.pending(), 25u);
  EXPECT_EQ(ledger.delivered(), 20u);
  EXPECT_EQ(ledger.failed(), 5u);  // three requests and two records
  EXPECT_EQ(ledger.abandoned(), 3u);
}

}  // namespace
}  // namespace orvane::batching
