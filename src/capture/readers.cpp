#include "capture/readers.hpp"

#include <fmt/format.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "logging/log.hpp"

namespace orvane::capture {
namespace {

RecordBuffers make_buffers() {
  RecordBuffers buffers;
  for (auto& b : buffers) b.reserve(1024);
  return buffers;
}

void tally(RingTallies& tallies, const ReadCount& count) {
  if (count.copied != 0) tallies.read.fetch_add(count.copied, std::memory_order_relaxed);
  if (count.lost != 0) tallies.lost.fetch_add(count.lost, std::memory_order_relaxed);
}

}  // namespace

asio::awaitable<void> run_security_reader(PerfRing ring, EventSender sender,
                                          std::shared_ptr<RingTallies> tallies,
                                          SecurityDecoder decode) {
  RecordBuffers buffers = make_buffers();
  for (;;) {
    auto read = co_await ring.read(buffers);
    if (!read) {
      logging::event(logging::Level::Warn, logging::kCaptureTarget,
                     "perf read error: " + describe(read.error()));
      continue;
    }
    if (read->ended) co_return;
    tally(*tallies, *read);
    for (std::size_t i = 0; i < read->copied; ++i) {
      auto decoded = decode(buffers[i]);
      if (!decoded) {
        tallies->undecodable.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      auto& [event_type, event] = *decoded;
      {
        // Formatted on the stack: a security line costs no heap allocation.
        fmt::memory_buffer line;
        fmt::format_to(std::back_inserter(line), "[SIVREL_SECURITY_EVENT] src_ip={} event_type={}",
                       event.src_ip, event_type);
        logging::event(logging::Level::Info, logging::kCaptureTarget,
                       std::string_view(line.data(), line.size()));
      }
      co_await sender.send(event);  // a refused event (no receiver) is dropped
    }
  }
}

asio::awaitable<void> run_packet_reader(PerfRing ring, EventSender sender,
                                        std::shared_ptr<RingTallies> tallies,
                                        PacketDecoder decode) {
  RecordBuffers buffers = make_buffers();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto read = co_await ring.read(buffers);
    if (!read) {
      logging::record(logging::Level::Error, logging::kCaptureTarget,
                      "read_events error on cpu: " + describe(read.error()));
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    if (read->ended) co_return;
    tally(*tallies, *read);
    for (std::size_t i = 0; i < read->copied; ++i) {
      auto event = decode(buffers[i]);
      if (!event) {
        tallies->undecodable.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      co_await sender.send(*event);  // a refused event (no receiver) is dropped
    }
  }
}

}  // namespace orvane::capture
