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

// `count` events from a producer (produce) through a channel of a thousand to the batching loop,
// which runs on its own thread on the forwarder's context, as the sensor's main thread does. The
// loop stops first when it goes.
class LoopRig {
 public:
  LoopRig(asio::io_context& ctx, Forwarder& fwd, std::uint64_t count, std::size_t batch_size,
          std::uint64_t interval_ms)
      : LoopRig(ctx, fwd, count, batch_size, interval_ms, channel::make_channel<EbpfEvent>(1000)) {}
  ~LoopRig() {
    ctx_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Events the producer has handed to the channel so far.
  std::uint64_t sent() const { return sent_; }

 private:
  LoopRig(asio::io_context& ctx, Forwarder& fwd, std::uint64_t count, std::size_t batch_size,
          std::uint64_t interval_ms, std::pair<Sender, channel::Receiver<EbpfEvent>> channel)
      : ctx_(ctx), rx_(std::move(channel.second)) {
    asio::co_spawn(producers_, produce(std::move(channel.first), count, sent_), asio::detached);
    asio::co_spawn(
        ctx, run_batching_loop(fwd, rx_, batch_size, duration_from_ms(interval_ms), Clock::now()),
        asio::detached);
    thread_ = std::thread([&ctx] { ctx.run(); });
  }

  asio::io_context& ctx_;
  channel::Receiver<EbpfEvent> rx_;
  asio::thread_pool producers_{1};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

// Every one of `count` requests has ended (the last flush's summary written), none in flight.
bool all_ended(const Forwarder& fwd, std::uint64_t count, std::chrono::milliseconds limit) {
  return test::wait_until(
      [&] {
        return fwd.stats().duration_count.load() == count &&
               fwd.stats().in_flight.load(std::memory_order_acquire) == 0;
      },
      limit);
}

TEST(LoopWithForwarder, EventsArriveSignedInOrderWithVerdictLines) {
  Devgate gate({"--block-ip", "198.18.0.9"});
  asio::io_context ctx;
  auto fwd = Forwarder::new_(ctx.get_executor(), gate.url(), std::string(kSecret));
  ASSERT_TRUE(fwd.ok()) << fwd.error().message();
  constexpr std::uint64_t kEvents = 25;
  const auto lines = forward::test::capture_log([&] {
    LoopRig loop(ctx, *fwd, kEvents, 10, 50);
    EXPECT_TRUE(test::wait_until([&] { return gate.received().size() == kEvents; }, 10s));
    EXPECT_TRUE(all_ended(*fwd, kEvents, 10s));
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
    LoopRig loop(ctx, *fwd, kEvents, 3, 60'000);
    EXPECT_TRUE(all_ended(*fwd, kEvents, 20s));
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
  LoopRig loop(ctx, *fwd, kEvents, 1, 60'000);

  // One event is in the stalled flush, a thousand wait in the channel.
  EXPECT_TRUE(test::wait_until([&] { return loop.sent() == 1001; }, 3s)) << loop.sent();
  EXPECT_FALSE(test::wait_until([&] { return loop.sent() > 1001; }, 200ms)) << loop.sent();

  ASSERT_EQ(kill(gate.pid(), SIGCONT), 0);
  EXPECT_TRUE(test::wait_until([&] { return gate.received().size() == kEvents; }, 30s))
      << gate.received().size();
  EXPECT_EQ(loop.sent(), kEvents);
}

}  // namespace
}  // namespace orvane::batching
