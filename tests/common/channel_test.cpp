#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <thread>

#include "common/channel.hpp"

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
  for (int i = 0; i < 200 && sent < 2; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sent, 2);  // the third send waits for room
  for (int want = 0; want < 5; ++want) {
    std::optional<int> got;
    for (int i = 0; i < 1000 && !(got = rx.try_receive()); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(got);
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
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(done);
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

}  // namespace
}  // namespace orvane::channel
