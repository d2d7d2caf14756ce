// The batching loop with the real forwarder, against the development collector on loopback.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <set>
#include <thread>

#include "batching/batching_loop.hpp"
#include "forward/forwarder.hpp"
#include "harness.hpp"
#include "support/sensor_log.hpp"
#include "support/wait.hpp"

namespace orvane::batching {
namespace {

using namespace std::chrono_literals;
using event::EbpfEvent;
using forward::Forwarder;
using forward::test::Devgate;
using forward::test::kSecret;
using forward::test::make_event;
using Sender = channel::Sender<EbpfEvent>;

// Sends `count` events with ts 1..count; every fifth comes from the address devgate blocks.
asio::awaitable<void> produce(Sender tx, std::uint64_t count, std::atomic<std::uint64_t>& sent) {
  for (std::uint64_t ts = 1; ts <= count; ++ts) {
    EbpfEvent e = make_event(ts % 5 == 0 ? "198.18.0.9" : "198.18.0.2", 8108, ts);
    if (!co_await tx.send(e)) co_return;
    ++sent;
  }
}

// Runs the loop on its own thread, as the sensor's main thread does, on the forwarder's context.
struct LoopRun {
  asio::io_context& ctx;
  std::thread thread;

  void start(Forwarder& fwd, channel::Receiver<EbpfEvent>& rx, std::size_t batch_size,
             std::uint64_t interval_ms) {
    asio::co_spawn(
        ctx, run_batching_loop(fwd, rx, batch_size, duration_from_ms(interval_ms), Clock::now()),
        asio::detached);
    thread = std::thread([this] { ctx.run(); });
  }
  ~LoopRun() {
    ctx.stop();
    if (thread.joinable()) thread.join();
  }
};

TEST(LoopWithForwarder, EventsArriveSignedInOrderWithVerdictLines) {
  Devgate gate({"--block-ip", "198.18.0.9"});
  asio::io_context ctx;
  auto fwd = Forwarder::new_(ctx.get_executor(), gate.url(), std::string(kSecret));
  ASSERT_TRUE(fwd.ok()) << fwd.error().message();
  constexpr std::uint64_t kEvents = 25;
  const auto lines = forward::test::capture_log([&] {
    auto [tx, rx] = channel::make_channel<EbpfEvent>(1000);
    asio::thread_pool producers(1);
    std::atomic<std::uint64_t> sent{0};
    asio::co_spawn(producers, produce(std::move(tx), kEvents, sent), asio::detached);
    LoopRun loop{ctx, {}};
    loop.start(*fwd, rx, 10, 50);
    EXPECT_TRUE(test::wait_until([&] { return gate.received().size() == kEvents; }, 10s));
    // Every request ended, the last flush's summary written.
    EXPECT_TRUE(test::wait_until(
        [&] {
          return fwd->stats().duration_count.load() == kEvents &&
                 fwd->stats().in_flight.load(std::memory_order_acquire) == 0;
        },
        10s));
  });

  const auto received = gate.received();
  ASSERT_EQ(received.size(), kEvents);
  for (std::uint64_t i = 0; i < kEvents; ++i) {
    EXPECT_NE(received[i].body.find("{\"ts\":" + std::to_string(i + 1) + ","), std::string::npos)
        << received[i].body;
    EXPECT_EQ(received[i].signature, forward::test::reference_signature(kSecret, received[i].body));
  }
  std::uint64_t warnings = 0, sent = 0, blocked = 0;
  for (const std::string& line : lines) {
    if (line ==
        " WARN OrvaneGate verdict ip=198.18.0.9 port=8108 verdict=\"block\" "
        "reason=\"devgate rule\"") {
      ++warnings;
    }
    if (const auto counts = test::flush_complete(line)) {
      sent += counts->sent, blocked += counts->blocked;
    }
  }
  EXPECT_EQ(warnings, kEvents / 5);
  EXPECT_EQ(sent, kEvents - kEvents / 5);
  EXPECT_EQ(blocked, kEvents / 5);
}

TEST(LoopWithForwarder, WindowSpansBatchesAndDeliversEachEventOnce) {
  // Batches of 3 and a window of 8: the loop keeps handing batches over while earlier ones are
  // still held by the collector, and stops taking events while 8 are open.
  Devgate gate({"--hold-ms", "300", "--block-ip", "198.18.0.9"});
  asio::io_context ctx;
  auto fwd = Forwarder::new_(ctx.get_executor(), gate.url(), std::string(kSecret), 8);
  ASSERT_TRUE(fwd.ok()) << fwd.error().message();
  constexpr std::uint64_t kEvents = 30;
  const auto lines = forward::test::capture_log([&] {
    auto [tx, rx] = channel::make_channel<EbpfEvent>(1000);
    asio::thread_pool producers(1);
    std::atomic<std::uint64_t> sent{0};
    asio::co_spawn(producers, produce(std::move(tx), kEvents, sent), asio::detached);
    LoopRun loop{ctx, {}};
    loop.start(*fwd, rx, 3, 60'000);
    // Every request ended, the last batch's summary written.
    EXPECT_TRUE(test::wait_until(
        [&] {
          return fwd->stats().duration_count.load() == kEvents &&
                 fwd->stats().in_flight.load(std::memory_order_acquire) == 0;
        },
        20s));
  });
  std::set<std::string> bodies;
  for (const auto& r : gate.received()) EXPECT_TRUE(bodies.insert(r.body).second) << r.body;
  EXPECT_EQ(bodies.size(), kEvents);
  const auto open = gate.open_counts();
  EXPECT_EQ(*std::max_element(open.begin(), open.end()), 8u);
  std::uint64_t sent = 0, blocked = 0;
  for (const std::string& line : lines) {
    if (const auto counts = test::flush_complete(line)) {
      EXPECT_EQ(counts->sent + counts->blocked, 3u) << line;  // each batch's own three events
      sent += counts->sent, blocked += counts->blocked;
    }
  }
  EXPECT_EQ(sent, kEvents - kEvents / 5);
  EXPECT_EQ(blocked, kEvents / 5);
}

TEST(LoopWithForwarder, StalledCollectorFillsTheChannelThenEverythingIsDelivered) {
  Devgate gate({"--quiet"});
  asio::io_context ctx;
  auto fwd = Forwarder::new_(ctx.get_executor(), gate.url(), std::string(kSecret));
  ASSERT_TRUE(fwd.ok()) << fwd.error().message();
  constexpr std::uint64_t kEvents = 1500;

  // A stopped collector still accepts the connection in the kernel, but never answers: the
  // first flush waits, the channel fills, and the producer waits in its send.
  ASSERT_EQ(kill(gate.pid(), SIGSTOP), 0);
  auto [tx, rx] = channel::make_channel<EbpfEvent>(1000);
  asio::thread_pool producers(1);
  std::atomic<std::uint64_t> sent{0};
  asio::co_spawn(producers, produce(std::move(tx), kEvents, sent), asio::detached);
  LoopRun loop{ctx, {}};
  loop.start(*fwd, rx, 1, 60'000);

  // One event is in the stalled flush, a thousand wait in the channel.
  EXPECT_TRUE(test::wait_until([&] { return sent == 1001; }, 3s)) << sent;
  EXPECT_FALSE(test::wait_until([&] { return sent > 1001; }, 200ms)) << sent;

  ASSERT_EQ(kill(gate.pid(), SIGCONT), 0);
  EXPECT_TRUE(test::wait_until([&] { return gate.received().size() == kEvents; }, 30s))
      << gate.received().size();
  EXPECT_EQ(sent, kEvents);
}

}  // namespace
}  // namespace orvane::batching
