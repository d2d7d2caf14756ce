// The orderly stop against forwarders whose requests take time and can be abandoned, or are
// answered at once, with the batching loop in front of it.
#include "batching/stop.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <optional>

namespace orvane::batching {
namespace {

using namespace std::chrono_literals;
using event::EbpfEvent;

EbpfEvent event_with_id(std::uint64_t id) {
  EbpfEvent e;
  e.ts = id;
  return e;
}

// Stands in for the forwarder: each event's request takes `per_event`, one at a time; abandon()
// ends the request in flight and the rest of the running flush, as the real one does.
struct SlowForwarder {
  SlowForwarder(asio::any_io_executor ex, Clock::duration per, bool fail = false)
      : executor(std::move(ex)), per_event(per), fail_next_flush(fail) {}

  asio::any_io_executor executor;
  Clock::duration per_event;
  std::vector<EbpfEvent> buffer;
  std::vector<std::size_t> batch_sizes;
  std::vector<std::uint64_t> answered_ids;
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
      answered_ids.push_back(e.ts);
      --running_;
    }
    co_return Status{};
  }
  std::uint64_t answered() const { return answered_ids.size(); }
  std::size_t abandon() {
    ++generation_;
    if (request_ != nullptr) request_->cancel();
    return std::exchange(running_, 0);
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
  std::uint64_t answered() const { return sent; }
  std::size_t abandon() { return 0; }
};

struct Outcome {
  std::optional<Result<StopTally>> tally;
  Clock::duration took{};
};

// Puts `queued` events in the channel and `buffered` in the forwarder's buffer, begins the stop,
// and runs it to its end. The channel closes after `close_after`, or never when that is nothing.
template <typename F>
Outcome run_stop(asio::io_context& ctx, F& fwd, std::size_t queued, std::size_t buffered,
                 std::size_t batch_size, Clock::duration timeout,
                 std::optional<Clock::duration> close_after) {
  auto [tx, rx] = channel::make_channel<EbpfEvent>(1000);
  std::uint64_t id = 0;
  for (std::size_t i = 0; i < buffered; ++i) fwd.buffer.push_back(event_with_id(++id));
  for (std::size_t i = 0; i < queued; ++i) {
    EbpfEvent e = event_with_id(++id);
    EXPECT_TRUE(tx.try_send(e));
  }
  std::optional<channel::Sender<EbpfEvent>> sender(std::move(tx));
  asio::steady_timer closer(ctx);
  if (close_after) {
    closer.expires_after(*close_after);
    closer.async_wait([&](const asio::error_code&) { sender.reset(); });
  }
  Stop stop(ctx.get_executor(), fwd, rx, timeout);
  Outcome out;
  const auto started = Clock::now();
  EXPECT_TRUE(stop.begin());
  EXPECT_FALSE(stop.begin()) << "a stop begins once";
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        out.tally = co_await stop.finish(batch_size);
        out.took = Clock::now() - started;
        closer.cancel();
      },
      [](std::exception_ptr ep) {
        if (ep) std::rethrow_exception(ep);
      });
  ctx.run_for(10s);
  return out;
}

TEST(Stop, DeliversOrAbandonsEveryPendingEventByTheDeadline) {
  struct Case {
    const char* name;
    Clock::duration per_event;
    std::size_t queued, buffered, batch_size;
    Clock::duration timeout;
    std::optional<Clock::duration> close_after;  // when the last reader ends
    std::uint64_t delivered, abandoned;          // abandoned: ~0 means "the rest"
    Clock::duration at_least, at_most;
  };
  constexpr std::uint64_t kRest = ~0ull;
  const Case cases[] = {
      {"everything in time", 1ms, 25, 3, 10, 5s, 50ms, 28, 0, 0ms, 1s},
      {"readers end late: wait for them", 0ms, 5, 0, 10, 5s, 400ms, 5, 0, 400ms, 1500ms},
      {"slow collector: cut at the deadline", 100ms, 30, 0, 10, 550ms, 0ms, 5, kRest, 550ms, 800ms},
      {"a reader never ends: the deadline ends the wait", 0ms, 3, 2, 10, 300ms, std::nullopt, 5, 0,
       300ms, 600ms},
      {"nothing pending", 0ms, 0, 0, 10, 5s, 0ms, 0, 0, 0ms, 200ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    SlowForwarder fwd(ctx.get_executor(), c.per_event);
    const Outcome out =
        run_stop(ctx, fwd, c.queued, c.buffered, c.batch_size, c.timeout, c.close_after);
    ASSERT_TRUE(out.tally.has_value()) << "the stop did not end";
    ASSERT_TRUE(out.tally->ok());
    const StopTally& t = **out.tally;
    const std::uint64_t total = c.queued + c.buffered;
    // The boundary request may or may not make it at exactly the deadline.
    if (c.abandoned == kRest) {
      EXPECT_GE(t.delivered, c.delivered - 1);
      EXPECT_LE(t.delivered, c.delivered);
    } else {
      EXPECT_EQ(t.delivered, c.delivered);
      EXPECT_EQ(t.abandoned, c.abandoned);
    }
    EXPECT_EQ(t.delivered + t.abandoned, total) << "an event went unaccounted for";
    EXPECT_EQ(t.delivered, fwd.answered_ids.size());
    for (std::size_t i = 0; i < fwd.answered_ids.size(); ++i) {
      EXPECT_EQ(fwd.answered_ids[i], i + 1) << "delivered out of order";
    }
    for (const std::size_t size : fwd.batch_sizes) EXPECT_LE(size, c.batch_size);
    EXPECT_GE(out.took, c.at_least);
    EXPECT_LE(out.took, c.at_most);
  }
}

TEST(Stop, InstantAnswersDeliverEverything) {
  asio::io_context ctx;
  InstantForwarder fwd;
  const Outcome out = run_stop(ctx, fwd, 500, 7, 1000, 5s, 0ms);
  ASSERT_TRUE(out.tally.has_value());
  ASSERT_TRUE(out.tally->ok());
  EXPECT_EQ((*out.tally)->delivered, 507u);
  EXPECT_EQ((*out.tally)->abandoned, 0u);
}

TEST(Stop, FailingFlushEndsTheStopWithItsError) {
  asio::io_context ctx;
  SlowForwarder fwd(ctx.get_executor(), 0ms, true);
  const Outcome out = run_stop(ctx, fwd, 2, 0, 10, 5s, 0ms);
  ASSERT_TRUE(out.tally.has_value());
  ASSERT_FALSE(out.tally->ok());
  EXPECT_EQ(out.tally->error().message(), "serialize event");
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
  Stop stop(ctx.get_executor(), fwd, rx, 5s);
  std::optional<Status> loop_end;
  std::optional<Result<StopTally>> tally;
  Clock::time_point stopped_at{};
  Clock::time_point returned_at{};
  // The batch never fills and the interval is an hour: only the stop ends the loop.
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        loop_end = co_await run_batching_loop(fwd, rx, 1000, flush_interval_from_ms(3'600'000),
                                              Clock::now(), &stop.requested());
        returned_at = Clock::now();
        tally = co_await stop.finish(1000);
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
  ASSERT_TRUE(tally.has_value() && tally->ok());
  EXPECT_EQ((*tally)->delivered, 4u);
  EXPECT_EQ((*tally)->abandoned, 0u);
}

}  // namespace
}  // namespace orvane::batching
