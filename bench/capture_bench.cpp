// Capture path in-process, on one core: a reader task decodes raw packet records, ten per read
// as from a perf ring, and sends each event into the event channel; the batching loop on the
// main thread takes them, with a flush that only empties the buffer. Its limit is the same
// decoding with each event moved into a plain array: no channel, no second thread.
//
// Prints one JSON line per run: events/s of both, and heap allocations per event counted in
// steady state on the reader's thread (the capture path) and on the main thread (the loop).
// With "ipv6" the records are IPv6 packet records with the longest address text.
//
//   capture_bench [RUNS] [EVENTS_PER_RUN] [ipv4|ipv6]
#include <sched.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "alloc_count.hpp"
#include "batching/batching_loop.hpp"
#include "capture/decode.hpp"
#include "capture/perf_ring.hpp"
#include "common/channel.hpp"

namespace {

using orvane::Error;
using orvane::Status;
using orvane::bench::alloc_counts;
using orvane::bench::AllocCounts;
using orvane::capture::decode_packet6_record;
using orvane::capture::decode_packet_record;
using orvane::capture::Decoder;
using orvane::capture::kRecordsPerRead;
using orvane::capture::RecordBuffers;
using orvane::event::EbpfEvent;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChannelCapacity = 1000;  // as in the sensor
constexpr std::size_t kBatchSize = 10;          // the sensor's default

// Ten 21-byte packet records padded to 28 bytes, as the kernel delivers them.
RecordBuffers make_records() {
  RecordBuffers records;
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x02, 0x00,
                  0x12, 0xC6, 0xAC, 0x20, 0x11, 0x00, 0x3C, 0x00, 0x00, 0x00,
                  64,   0,    0,    0,    0,    0,    0,    0};
    records[i][8] = static_cast<std::uint8_t>(i + 1);
  }
  return records;
}

// Ten 33-byte IPv6 packet records padded to 36, each address eight groups of four digits.
RecordBuffers make_records6() {
  RecordBuffers records;
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    for (int b = 0; b < 16; ++b) records[i].push_back(b % 2 == 0 ? 0xFE : 0xDC);
    records[i][23] = static_cast<std::uint8_t>(0xD0 + i);
    const std::uint8_t rest[] = {0xAC, 0x20, 0x11, 0x00, 0x3C, 0x00, 0x00, 0x00, 64, 0, 0, 0};
    records[i].insert(records[i].end(), std::begin(rest), std::end(rest));
  }
  return records;
}

// The reader task's work per event, without the ring: decode, then send (waiting for room).
asio::awaitable<void> reader(orvane::channel::Sender<EbpfEvent> sender,
                             const RecordBuffers& records, Decoder decode, std::uint64_t events) {
  for (std::uint64_t sent = 0; sent < events;) {
    for (std::size_t i = 0; i < kRecordsPerRead && sent < events; ++i, ++sent) {
      auto decoded = decode(records[i]);
      if (!decoded) std::abort();
      co_await sender.send(decoded->event);
    }
  }
}

// Stands in for the forwarder: a flush empties the buffer; the loop ends (through the only
// exit it has, a failed flush) once every event arrived. Snapshots the allocation counters
// once the run is warm and again just before its end.
struct CountingFlusher {
  std::vector<EbpfEvent> buffer;
  std::uint64_t total = 0;
  std::uint64_t warm_at = 0;
  std::uint64_t end_at = 0;
  AllocCounts warm, end;
  Clock::time_point warm_time, end_time;

  void add(EbpfEvent&& e) { buffer.push_back(std::move(e)); }
  std::size_t pending() const { return buffer.size(); }

  asio::awaitable<Status> flush() {
    total += buffer.size();
    buffer.clear();
    if (warm_at != 0 && total >= warm_at) {
      warm = alloc_counts(), warm_time = Clock::now(), warm_at = 0, warm_events = total;
    }
    if (end_at != 0 && total >= end_at) {
      end = alloc_counts(), end_time = Clock::now(), end_at = 0, end_events = total;
    }
    if (total >= target) co_return Error("done");
    co_return Status{};
  }
  std::uint64_t target = 0;
  std::uint64_t warm_events = 0;
  std::uint64_t end_events = 0;
};

struct RunResult {
  double channel_rate = 0;
  double decode_rate = 0;
  double capture_allocs = 0;  // per event, reader thread
  double loop_allocs = 0;     // per event, main thread
};

RunResult run_once(asio::io_context& main, asio::thread_pool& workers, std::uint64_t events,
                   bool ipv6) {
  static const RecordBuffers records4 = make_records();
  static const RecordBuffers records6 = make_records6();
  const RecordBuffers& records = ipv6 ? records6 : records4;
  const Decoder decode = ipv6 ? decode_packet6_record : decode_packet_record;
  RunResult r;

  CountingFlusher flusher;
  flusher.target = events;
  flusher.warm_at = events / 10;
  flusher.end_at = events - events / 10;
  flusher.buffer.reserve(kBatchSize);
  auto [sender, receiver] = orvane::channel::make_channel<EbpfEvent>(kChannelCapacity);
  asio::co_spawn(workers, reader(std::move(sender), records, decode, events), asio::detached);
  asio::co_spawn(main,
                 orvane::batching::run_batching_loop(flusher, receiver, kBatchSize,
                                                     std::chrono::milliseconds(500), Clock::now()),
                 asio::detached);
  main.restart();
  main.run();
  const double steady_events = static_cast<double>(flusher.end_events - flusher.warm_events);
  r.channel_rate =
      steady_events / std::chrono::duration<double>(flusher.end_time - flusher.warm_time).count();
  r.capture_allocs =
      static_cast<double>(flusher.end.other_own - flusher.warm.other_own) / steady_events;
  r.loop_allocs = static_cast<double>(flusher.end.main_own - flusher.warm.main_own) / steady_events;

  // The limit: the same decoding, each event moved into a plain array of the channel's size.
  std::vector<EbpfEvent> slots(kChannelCapacity);
  const auto start = Clock::now();
  for (std::uint64_t n = 0; n < events; ++n) {
    auto decoded = decode(records[n % kRecordsPerRead]);
    if (!decoded) std::abort();
    slots[n % kChannelCapacity] = std::move(decoded->event);
  }
  r.decode_rate =
      static_cast<double>(events) / std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::uint64_t events =
      argc > 2 ? std::max(1000ull, std::strtoull(argv[2], nullptr, 10)) : 1'000'000ull;
  const bool ipv6 = argc > 3 && std::string_view(argv[3]) == "ipv6";
  // One core for everything: the reader, the loop and the limit.
  cpu_set_t one;
  CPU_ZERO(&one);
  const int cpu = static_cast<int>(std::thread::hardware_concurrency()) - 1;
  CPU_SET(cpu < 0 ? 0 : cpu, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) std::perror("capture_bench: sched_setaffinity");

  asio::io_context main(1);
  asio::thread_pool workers(1);
  run_once(main, workers, events / 10, ipv6);  // warm-up: caches, page faults
  for (int i = 0; i < runs; ++i) {
    const RunResult r = run_once(main, workers, events, ipv6);
    std::printf(
        "{\"channel_events_per_s\": %.0f, \"decode_events_per_s\": %.0f, "
        "\"capture_allocs_per_event\": %.6f, \"loop_allocs_per_event\": %.6f}\n",
        r.channel_rate, r.decode_rate, r.capture_allocs, r.loop_allocs);
    std::fflush(stdout);
  }
  workers.join();
  return 0;
}
