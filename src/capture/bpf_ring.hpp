#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "capture/perf_ring.hpp"
#include "capture/ring_wait.hpp"
#include "common/error.hpp"

namespace orvane::capture {

// One BPF ring buffer (BPF_MAP_TYPE_RINGBUF) of the probe, shared by every CPU, read through the
// async runtime. Its records stay in the kernel while nobody reads it: a reader that takes the
// map over continues from where the last one left.
class BpfRing {
 public:
  // Maps the ring of map `map_fd`, keeping a descriptor of its own.
  static Result<BpfRing> open(int map_fd, const asio::any_io_executor& executor);

  BpfRing(BpfRing&&) noexcept;
  BpfRing& operator=(BpfRing&&) noexcept;
  ~BpfRing();

  // Waits until the ring holds records, then copies up to ten of them in ring order into
  // `buffers` (each resized to its record). Returns only once at least one record was copied,
  // or once the ring was told to end (`ended`: at once when told `now`, when empty when told to
  // drain). A record leaves the ring only once it is copied.
  asio::awaitable<Result<ReadCount>> read(RecordBuffers& buffers);

  // Tells the ring how to end (see read()).
  RingWait::Ender ender() const;

  struct Inner;

 private:
  explicit BpfRing(std::shared_ptr<Inner> inner);
  std::shared_ptr<Inner> inner_;
};

// Records in the ring of `map_fd` that no reader has taken yet, counted without taking them.
Result<std::uint64_t> ring_backlog(int map_fd);

}  // namespace orvane::capture
