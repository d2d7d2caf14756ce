#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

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
  std::uint64_t packet_over_total = 0;    // packet records the total budget held back
  std::uint64_t security_over_total = 0;  // security records held back the same way
};
struct ProbeCounts {
  ProbeKindCounts packet;
  ProbeKindCounts security;
};

// Why a "block" verdict was not put into the kernel.
enum class BanRefusal {
  not_an_address,
  builtin,      // loopback, link-local, unspecified, multicast
  never_ban,    // the operator's --never-ban
  collector,    // an address of the collector
  host,         // an address of this host
  gateway,      // a default gateway of this host
  name_server,  // a name server of this host
  table_full,   // no room left beside the bans in force
};
inline constexpr std::size_t kBanRefusals = 8;

// The label of a refusal in orvane_bans_refused_total{reason}.
constexpr std::string_view ban_refusal_label(BanRefusal why) {
  switch (why) {
    case BanRefusal::not_an_address:
      return "not an address";
    case BanRefusal::builtin:
      return "built-in";
    case BanRefusal::never_ban:
      return "never-ban";
    case BanRefusal::collector:
      return "collector";
    case BanRefusal::host:
      return "host address";
    case BanRefusal::gateway:
      return "gateway";
    case BanRefusal::name_server:
      return "name server";
    case BanRefusal::table_full:
      break;
  }
  return "table full";
}

// What the bans did since the start, as the ban list put them into the probe's map (or refused
// to): written by the one thread that bans, read by anyone.
struct BanTallies {
  std::atomic<std::uint64_t> made{0};
  std::array<std::atomic<std::uint64_t>, kBanRefusals> refused{};

  std::uint64_t refusals(BanRefusal why) const {
    return refused[static_cast<std::size_t>(why)].load(std::memory_order_relaxed);
  }
};

}  // namespace orvane::capture
