#pragma once

#include <atomic>
#include <cstdint>

// The two truths of capture's counts, each in types named after it. Ring*: what the readers
// have taken from the kernel rings and what the kernel announced lost there, written by the
// reader threads. Probe*: what the probe's own COUNTERS map says, read from the kernel.
namespace orvane::capture {

// What the readers of one kind of ring (packet or security) have counted.

struct RingKindTallies {
  std::atomic<std::uint64_t> read{0};         // records copied out of the rings
  std::atomic<std::uint64_t> lost{0};         // records the kernel said it had no room for
  std::atomic<std::uint64_t> undecodable{0};  // records read that made no event
};

// Both kinds, for whoever reports them.
struct RingTallies {
  RingKindTallies packet;
  RingKindTallies security;
};

// What a probe that keeps its own tallies (the COUNTERS map) says, summed over CPUs: records it
// handed to a ring, and records the kernel refused because the ring was full. The truth for
// both, since the kernel announces a refusal only together with that ring's next record.
struct ProbeKindCounts {
  std::uint64_t emitted = 0;
  std::uint64_t refused = 0;
};
// A probe that limits its sources and drops banned ones counts those too.
struct ProbeLimitCounts {
  std::uint64_t packet_suppressed = 0;    // packet records a source's limit held back
  std::uint64_t security_suppressed = 0;  // security records held back the same way
  std::uint64_t banned_dropped = 0;       // packets of banned sources dropped
};
struct ProbeCounts {
  ProbeKindCounts packet;
  ProbeKindCounts security;
};

}  // namespace orvane::capture
