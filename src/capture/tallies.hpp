#pragma once

#include <atomic>
#include <cstdint>

// What the readers have taken from the kernel rings and what the kernel reported lost there,
// per kind of ring. Written by the reader threads, read by whoever reports them.
namespace orvane::capture {

struct RingTallies {
  std::atomic<std::uint64_t> read{0};         // records copied out of the rings
  std::atomic<std::uint64_t> lost{0};         // records the kernel said it had no room for
  std::atomic<std::uint64_t> undecodable{0};  // records read that made no event
};

struct CaptureTallies {
  RingTallies packet;
  RingTallies security;
};

// What a probe that keeps its own tallies (the COUNTERS map) says, summed over CPUs: records it
// handed to a ring, and records the kernel refused because the ring was full. The truth for
// both, since the kernel announces a refusal only together with that ring's next record.
struct KindCounts {
  std::uint64_t emitted = 0;
  std::uint64_t refused = 0;
};
// A probe that limits its sources and drops banned ones counts those too.
struct LimitCounts {
  std::uint64_t packet_suppressed = 0;    // packet records a source's limit held back
  std::uint64_t security_suppressed = 0;  // security records held back the same way
  std::uint64_t banned_dropped = 0;       // packets of banned sources dropped
};
struct ProbeCounts {
  KindCounts packet;
  KindCounts security;
};

}  // namespace orvane::capture
