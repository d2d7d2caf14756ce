#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <vector>

#include "capture/ring_wait.hpp"
#include "common/error.hpp"

struct perf_buffer;

namespace orvane::capture {

inline constexpr std::size_t kRecordsPerRead = 10;
using RecordBuffers = std::array<std::vector<std::uint8_t>, kRecordsPerRead>;

struct ReadCount {
  std::size_t copied = 0;  // records now in buffers 0 .. copied-1
  std::uint64_t lost = 0;  // records the kernel had no room for
  bool ended = false;      // the ring was told to end (and, to drain, holds nothing more)
};

// One CPU's ring of a perf event array, read through the async runtime.
class PerfRing {
 public:
  // Opens CPU `cpu`'s ring (2 data pages) and stores its descriptor in the array at index `cpu`.
  static Result<PerfRing> open(int map_fd, int cpu, const asio::any_io_executor& executor);

  PerfRing(PerfRing&&) noexcept;
  PerfRing& operator=(PerfRing&&) noexcept;
  ~PerfRing();

  // Waits until the ring holds records, then copies up to ten of them in ring order into
  // `buffers` (each resized to its record) and counts lost records. Returns only once at least
  // one record was copied or lost, or, once the ring was told to end, when it is empty (`ended`).
  asio::awaitable<Result<ReadCount>> read(RecordBuffers& buffers);

  // Tells the ring how to end: the read waiting now, or the next one, reports the end, after
  // taking what the ring still holds when told to drain.
  RingWait::Ender ender() const;

  struct Inner;

 private:
  explicit PerfRing(std::shared_ptr<Inner> inner);
  std::shared_ptr<Inner> inner_;
};

}  // namespace orvane::capture
