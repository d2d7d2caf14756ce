#pragma once

#include <optional>

#include "capture/tallies.hpp"
#include "common/error.hpp"
#include "common/unique_fd.hpp"

struct bpf_object;

namespace orvane::capture {

// The probe's own tallies, the optional per-CPU array COUNTERS (slots: packet records emitted,
// packet records refused, security records emitted, security records refused; IPv6 records
// count with their IPv4 kind; then, when the map has them, packet and security records
// suppressed by the limit per source and packets of banned sources dropped; then packet and
// security records the total budget held back). Read on demand, from
// any thread: a lookup per read, nothing on the event path.
class CounterMap {
 public:
  // The loaded object's COUNTERS; nothing when it has none. A map of another kind or shape is
  // an error.
  static Result<std::optional<CounterMap>> find(bpf_object* object);

  // Summed over the CPUs; nothing when the kernel refuses the lookup.
  std::optional<ProbeCounts> read() const;
  // The slots of the limit per source and the bans, the same way; nothing as well when the map
  // has no such slots.
  std::optional<ProbeLimitCounts> read_limits() const;
  // Whether the map has the slots of the limit per source and the bans.
  bool has_limit_slots() const { return slots_ > kBasicSlots; }

  static constexpr std::uint32_t kBasicSlots = 4;
  static constexpr std::uint32_t kLimitSlots = 7;  // with the limit per source and the bans
  static constexpr std::uint32_t kAllSlots = 9;    // with the total budget too

 private:
  CounterMap(UniqueFd fd, int cpus, std::uint32_t slots)
      : fd_(std::move(fd)), cpus_(cpus), slots_(slots) {}

  // Sums `count` slots from `first` into `sums`; false when the kernel refuses a lookup.
  bool sum_slots(std::uint32_t first, std::uint32_t count, std::uint64_t* sums) const;

  UniqueFd fd_;  // a descriptor of its own: the map outlives the object that made it
  int cpus_;
  std::uint32_t slots_;  // kBasicSlots, kLimitSlots or kAllSlots: as many as the map has
};

}  // namespace orvane::capture
