#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <string>
#include <thread>

#include "common/channel.hpp"
#include "support/wait.hpp"

namespace orvane::channel {
namespace {

using namespace std::chrono_literals;

TEST(Channel, SenderWaitsWhileFullAndResumesWhenThereIsRoom) {
  auto [tx, rx] = make_channel<int>(2);
  asio::thread_pool pool(1);
  std::atomic<int> sent{0};
  asio::co_spawn(
      pool,
      [&, tx = tx]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
          int v = i;
          EXPECT_TRUE(co_await tx.send(v));
          ++sent;
        }
      },
      asio::detached);
  ASSERT_TRUE(test::wait_until([&] { return sent >= 2; }, 5s, 1ms));
  EXPECT_FALSE(test::wait_until([&] { return sent > 2; }, 20ms, 1ms));  // the third send waits
  EXPECT_EQ(rx.size(), 2u);
  for (int want = 0; want < 5; ++want) {
    std::optional<int> got;
    ASSERT_TRUE(test::wait_until([&] { return (got = rx.try_receive()).has_value(); }, 5s, 1ms));
    EXPECT_EQ(*got, want);
  }
  pool.join();
  EXPECT_EQ(sent, 5);
}

TEST(Channel, SendFailsOnceTheReceiverIsGoneAndHandsTheValueBack) {
  auto [tx, rx] = make_channel<std::string>(1);
  std::string first = "queued";
  EXPECT_TRUE(tx.try_send(first));
  asio::thread_pool pool(1);
  std::atomic<bool> done{false};
  std::string kept;
  asio::co_spawn(
      pool,
      [&, tx = tx]() mutable -> asio::awaitable<void> {
        std::string value = "waiting";
        const bool ok = co_await tx.send(value);  // full: waits until the receiver goes
        EXPECT_FALSE(ok);
        kept = value;
        done = true;
      },
      asio::detached);
  EXPECT_FALSE(test::wait_until([&] { return done.load(); }, 20ms, 1ms));
  { auto gone = std::move(rx); }
  pool.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(kept, "waiting");
  std::string later = "later";
  EXPECT_FALSE(tx.try_send(later));
}

TEST(Channel, ClosesOnlyAfterEverySenderIsGoneAndItIsDrained) {
  auto [tx, rx] = make_channel<int>(4);
  auto tx2 = tx;
  int v = 7;
  EXPECT_TRUE(tx.try_send(v));
  { auto gone = std::move(tx); }
  EXPECT_FALSE(rx.closed());
  { auto gone = std::move(tx2); }
  EXPECT_FALSE(rx.closed());  // one value still queued
  EXPECT_EQ(rx.try_receive(), 7);
  EXPECT_TRUE(rx.closed());
}

TEST(Channel, WaitCompletesOnValueAndOnNotify) {
  auto [tx, rx] = make_channel<int>(4);
  asio::io_context ctx;
  int wakes = 0;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await rx.async_wait(asio::use_awaitable);
        ++wakes;
        EXPECT_EQ(rx.try_receive(), 1);
        co_await rx.async_wait(asio::use_awaitable);
        ++wakes;
      },
      asio::detached);
  ctx.run_for(20ms);
  EXPECT_EQ(wakes, 0);
  int v = 1;
  std::thread([&] { EXPECT_TRUE(tx.try_send(v)); }).join();
  ctx.restart();
  ctx.run_for(20ms);
  EXPECT_EQ(wakes, 1);
  auto notify = rx.notifier();
  std::thread([&] { notify(); }).join();
  ctx.restart();
  ctx.run_for(100ms);
  EXPECT_EQ(wakes, 2);
}

// Values that count their own lives: every queued value is moved out exactly once, in order
// across many turns of the ring, and whatever is still queued when the channel goes is
// destroyed with it.
struct Tracked {
  static inline int alive = 0;
  std::string text;  // owns heap memory, so a value destroyed twice or never shows under ASan
  explicit Tracked(int n) : text(std::string(40, 'x') + std::to_string(n)) { ++alive; }
  Tracked(Tracked&& other) noexcept : text(std::move(other.text)) { ++alive; }
  Tracked& operator=(Tracked&&) = delete;
  ~Tracked() { --alive; }
};

TEST(Channel, ValuesLiveExactlyAsLongAsTheyAreQueued) {
  {
    auto [tx, rx] = make_channel<Tracked>(3);
    for (int i = 0; i < 10; ++i) {  // wraps the ring several times
      Tracked a(2 * i), b(2 * i + 1);
      ASSERT_TRUE(tx.try_send(a));
      ASSERT_TRUE(tx.try_send(b));
      EXPECT_EQ(rx.try_receive()->text, std::string(40, 'x') + std::to_string(2 * i));
      EXPECT_EQ(rx.try_receive()->text, std::string(40, 'x') + std::to_string(2 * i + 1));
    }
    EXPECT_EQ(Tracked::alive, 0);
    for (int i = 0; i < 3; ++i) {
      Tracked v(i);
      ASSERT_TRUE(tx.try_send(v));
    }
    Tracked extra(99);
    EXPECT_FALSE(tx.try_send(extra));  // full: handed back untouched
    EXPECT_EQ(extra.text, std::string(40, 'x') + "99");
    EXPECT_EQ(Tracked::alive, 4);
  }
  EXPECT_EQ(Tracked::alive, 0);
}

}  // namespace
}  // namespace orvane::channel
