#pragma once

#include <atomic>
#include <cstdint>

// What the readers have taken from the kernel rings and what the kernel reported lost there,
// per kind of ring. Written by the reader threads, read by whoever reports them.
namespace orvane::capture {

struct RingTallies {
  std::atomic<std::uint64_t> read{0};  // records copied out of the rings
  std::atomic<std::uint64_t> lost{0};  // records the kernel had no room for
};

struct CaptureTallies {
  RingTallies packet;
  RingTallies security;
};

}  // namespace orvane::capture
