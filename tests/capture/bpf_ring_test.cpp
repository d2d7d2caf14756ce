// The sensor's own reader of a ring buffer, on the default probe's EVENTS made one page small
// (127 packet records) and filled through BPF_PROG_TEST_RUN, each record from a source of its
// own so that its place in the order shows. What a read takes, what the backlog counts and what
// the probe's COUNTERS say are checked against one another.
#include <bpf/bpf.h>
#include <gtest/gtest.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstring>
#include <optional>
#include <vector>

#include "bpf_object.hpp"
#include "capture/bpf_ring.hpp"
#include "capture/decode.hpp"
#include "common/unique_fd.hpp"
#include "orvane_records.h"
#include "support/kernel.hpp"

namespace orvane::capture {
namespace {

constexpr std::uint32_t kPage = 4096;
constexpr std::uint32_t kFirstSource = 0x0A000000;  // 10.0.0.0, plus the record's number

// A UDP datagram to port 8080 from 10.0.0.0 + `n`.
std::vector<std::uint8_t> frame_from(std::uint32_t n) {
  std::vector<std::uint8_t> f = {0x02, 0,    0, 0,  0, 1, 0x02, 0, 0,  0,  0, 2,
                                 0x08, 0x00,                                       // Ethernet
                                 0x45, 0,    0, 36, 0, 0, 0,    0, 64, 17, 0, 0};  // IPv4, 36 bytes
  const std::uint32_t src = kFirstSource + n;
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<std::uint8_t>(src >> shift));
  for (const std::uint8_t b : {198, 18, 0, 1, 0x9C, 0x40, 0x1F, 0x90, 0, 16, 0, 0}) f.push_back(b);
  f.resize(f.size() + 8, 0xAA);
  return f;
}

class BpfRingTest : public testing::Test {
 protected:
  void SetUp() override {
    ORVANE_REQUIRE_ROOT();
    obj_ = test::open_bpf_object(ORVANE_EBPF_OBJ_PATH);
    ASSERT_TRUE(obj_);
    bpf_map* events = bpf_object__find_map_by_name(obj_.get(), "EVENTS");
    ASSERT_NE(events, nullptr);
    ASSERT_EQ(bpf_map__set_max_entries(events, kPage), 0);
    ASSERT_EQ(bpf_object__load(obj_.get()), 0);
    prog_fd_ = bpf_program__fd(bpf_object__find_program_by_name(obj_.get(), "orvane_xdp"));
    events_fd_ = bpf_map__fd(events);
    counters_fd_ = bpf_object__find_map_fd_by_name(obj_.get(), "COUNTERS");
    const std::uint16_t port = 8080;
    const std::uint8_t one = 1;
    ASSERT_EQ(bpf_map_update_elem(bpf_object__find_map_fd_by_name(obj_.get(), "MONITORED_PORTS"),
                                  &port, &one, BPF_ANY),
              0);
  }

  // Records `first` .. `first + count - 1`, one run of the probe each.
  void emit(std::uint32_t first, std::uint32_t count) {
    for (std::uint32_t n = first; n < first + count; ++n) {
      const auto frame = frame_from(n);
      LIBBPF_OPTS(bpf_test_run_opts, opts, .data_in = frame.data(),
                  .data_size_in = static_cast<__u32>(frame.size()), .repeat = 1);
      ASSERT_EQ(bpf_prog_test_run_opts(prog_fd_, &opts), 0);
    }
  }

  // Packet records emitted and refused, summed over the CPUs.
  std::array<std::uint64_t, 2> counted() {
    std::array<std::uint64_t, 2> sums{};
    std::vector<std::uint64_t> per_cpu(static_cast<std::size_t>(libbpf_num_possible_cpus()));
    for (std::uint32_t slot = 0; slot < 2; ++slot) {
      EXPECT_EQ(bpf_map_lookup_elem(counters_fd_, &slot, per_cpu.data()), 0);
      for (const std::uint64_t v : per_cpu) sums[slot] += v;
    }
    return sums;
  }

  BpfRing open_ring(int fd) {
    auto ring = BpfRing::open(fd, io_.get_executor());
    EXPECT_TRUE(ring) << (ring ? "" : describe(ring.error()));
    return std::move(*ring);
  }

  // One read on the test's runtime; the record numbers it took, and whether it said the end.
  struct Taken {
    std::vector<std::uint32_t> numbers;
    bool ended = false;
  };
  Taken read(BpfRing& ring) {
    std::optional<Result<ReadCount>> done;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { done.emplace(co_await ring.read(buffers_)); },
        asio::detached);
    io_.restart();
    io_.run();
    Taken taken;
    EXPECT_TRUE(done && done->ok());
    if (!done || !*done) return taken;
    const Result<ReadCount>& count = *done;
    taken.ended = count->ended;
    for (std::size_t i = 0; i < count->copied; ++i) {
      const auto decoded = decode_packet_record(buffers_[i]);
      EXPECT_TRUE(decoded.ok());
      orvane_packet_record raw{};
      std::memcpy(&raw, buffers_[i].data(), sizeof raw);
      taken.numbers.push_back(raw.src_ip - kFirstSource);
    }
    return taken;
  }

  // Reads until `count` records are taken (each read at most ten), checking they come in order
  // from `first`.
  void expect_in_order(BpfRing& ring, std::uint32_t first, std::uint32_t count) {
    std::uint32_t next = first;
    while (next < first + count) {
      const Taken taken = read(ring);
      ASSERT_FALSE(taken.ended);
      ASSERT_FALSE(taken.numbers.empty());
      EXPECT_LE(taken.numbers.size(), kRecordsPerRead);
      for (const std::uint32_t n : taken.numbers) ASSERT_EQ(n, next++);
    }
    EXPECT_EQ(next, first + count);
  }

  std::uint64_t backlog() {
    auto n = ring_backlog(events_fd_);
    EXPECT_TRUE(n.ok());
    return n ? *n : ~0ull;
  }

  test::BpfObjectPtr obj_;
  int prog_fd_ = -1, events_fd_ = -1, counters_fd_ = -1;
  asio::io_context io_;
  RecordBuffers buffers_;
};

// Ten at most per read, in the ring's order, across the ring's end; a second reader of the same
// map, as the next process is after a hand-over, goes on exactly where the first stopped.
TEST_F(BpfRingTest, ReadsInOrderTenAtATimeAcrossTheEndAndFromWhereTheLastReaderStopped) {
  emit(0, 100);
  EXPECT_EQ(backlog(), 100u);
  {
    BpfRing first = open_ring(events_fd_);
    expect_in_order(first, 0, 50);
  }
  EXPECT_EQ(backlog(), 50u);
  // The next reader gets the map as the next process would: another descriptor of it.
  bpf_map_info info{};
  std::uint32_t length = sizeof info;
  ASSERT_EQ(bpf_obj_get_info_by_fd(events_fd_, &info, &length), 0);
  const UniqueFd again(bpf_map_get_fd_by_id(info.id));
  ASSERT_TRUE(again);
  BpfRing second = open_ring(again.get());
  expect_in_order(second, 50, 50);
  // 100 more records of 32 bytes wrap past the end of the page.
  emit(100, 100);
  expect_in_order(second, 100, 100);
  EXPECT_EQ(backlog(), 0u);
  const auto counts = counted();
  EXPECT_EQ(counts[0], 200u);
  EXPECT_EQ(counts[1], 0u);
}

// A full ring refuses, and COUNTERS counts each refusal; told to end now, a reader leaves every
// record where it is; told to drain, it takes them all and then ends.
TEST_F(BpfRingTest, FullRingRefusesAndAnEndLeavesOrTakesTheRest) {
  emit(0, 200);
  const auto counts = counted();
  // The kernel keeps a byte of the page free: 127 records of 32 bytes fit.
  EXPECT_EQ(counts[0], 127u);
  EXPECT_EQ(counts[1], 73u);
  EXPECT_EQ(backlog(), counts[0]);

  BpfRing leaving = open_ring(events_fd_);
  leaving.ender()(RingEnd::now);
  const Taken none = read(leaving);
  EXPECT_TRUE(none.ended);
  EXPECT_TRUE(none.numbers.empty());
  EXPECT_EQ(backlog(), 127u);

  BpfRing draining = open_ring(events_fd_);
  draining.ender()(RingEnd::drain);
  std::vector<std::uint32_t> all;
  for (Taken taken = read(draining); !taken.ended; taken = read(draining)) {
    EXPECT_LE(taken.numbers.size(), kRecordsPerRead);
    all.insert(all.end(), taken.numbers.begin(), taken.numbers.end());
  }
  ASSERT_EQ(all.size(), 127u);
  for (std::uint32_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i);
  EXPECT_EQ(backlog(), 0u);
}

}  // namespace
}  // namespace orvane::capture
