/*
 * Finds the probe's per-CPU counter array in a loaded object and adds its slots up over the CPUs.
 * find() checks the map's shape and size, duplicates its descriptor and settles how many slots may
 * be read; read() and read_limits() then both go through sum_slots(), with one kernel lookup per
 * slot. Nothing is cached, so each call sees fresh counts. The slots of one read are looked up one
 * after another, so they are not a single snapshot while the probe keeps counting.
 */
#include "capture/counter_map.hpp"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <vector>

#include "capture/libbpf_log.hpp"
#include "capture/probe_maps.hpp"

namespace orvane::capture {
namespace {

constexpr std::uint32_t kSlots = CounterMap::kBasicSlots;

// Why `map` cannot serve as the probe's tallies; empty when it can.
std::string mismatch(const bpf_map* map) {
  if (std::string why = shape_mismatch(map, probe_map(MapId::counters)); !why.empty()) return why;
  // More slots than the basic four are fine, since the optional ones come after them; only a
  // smaller map is refused.
  if (bpf_map__max_entries(map) < kSlots) {
    return fmt::format("{} slots, fewer than the {} expected", bpf_map__max_entries(map), kSlots);
  }
  return {};
}

}  // namespace

Result<std::optional<CounterMap>> CounterMap::find(bpf_object* object) {
  const bpf_map* map = find_map(object, MapId::counters);
  if (map == nullptr) return std::optional<CounterMap>();
  if (std::string why = mismatch(map); !why.empty()) {
    return Error(std::move(why)).context("cannot use COUNTERS as the probe's per-CPU counters");
  }
  // A per-CPU lookup writes one value for every possible CPU, online or not, so the buffer in
  // sum_slots() has to be sized by this count.
  const int cpus = libbpf_num_possible_cpus();
  if (cpus <= 0) {
    return Error::with_cause("cannot count the possible CPUs for COUNTERS",
                             libbpf_error_text(-cpus));
  }
  UniqueFd fd(fcntl(bpf_map__fd(map), F_DUPFD_CLOEXEC, 0));
  if (!fd) return Error::with_cause("cannot keep COUNTERS open", system_error_text(errno));
  const std::uint32_t entries = bpf_map__max_entries(map);
  // Rounded down to a whole group of slots: a map of 8 entries is treated as one of 7, so no read
  // goes past the map's end.
  const std::uint32_t slots = entries >= kAllSlots     ? kAllSlots
                              : entries >= kLimitSlots ? kLimitSlots
                                                       : kBasicSlots;
  return std::optional<CounterMap>(CounterMap(std::move(fd), cpus, slots));
}

bool CounterMap::sum_slots(std::uint32_t first, std::uint32_t count, std::uint64_t* sums) const {
  // Read on the loss timer, at the stop and per scrape, from more than one thread: a buffer on
  // the stack keeps the main thread free of allocations; only a host with more CPUs than it
  // holds takes one from the heap.
  constexpr std::size_t kStackCpus = 512;
  const auto cpus = static_cast<std::size_t>(cpus_);
  std::array<std::uint64_t, kStackCpus> on_stack;
  std::vector<std::uint64_t> on_heap;
  std::uint64_t* per_cpu = on_stack.data();
  if (cpus > kStackCpus) {
    on_heap.resize(cpus);
    per_cpu = on_heap.data();
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t slot = first + i;
    // The sums are added to, not set, so callers pass them zeroed. A failed lookup leaves them
    // half done, and both callers then drop them.
    if (bpf_map_lookup_elem(fd_.get(), &slot, per_cpu) != 0) return false;
    for (std::size_t cpu = 0; cpu < cpus; ++cpu) sums[i] += per_cpu[cpu];
  }
  return true;
}

std::optional<ProbeCounts> CounterMap::read() const {
  std::array<std::uint64_t, kSlots> sums{};
  if (!sum_slots(0, kSlots, sums.data())) return std::nullopt;
  return ProbeCounts{.packet = {sums[0], sums[1]}, .security = {sums[2], sums[3]}};
}

std::optional<ProbeLimitCounts> CounterMap::read_limits() const {
  if (!has_limit_slots()) return std::nullopt;
  // Map slot 4 lands in sums[0]. A map of 7 slots fills just the first three of these five, and
  // the two over-total counts stay 0.
  std::array<std::uint64_t, kAllSlots - kBasicSlots> sums{};
  if (!sum_slots(kBasicSlots, slots_ - kBasicSlots, sums.data())) return std::nullopt;
  return ProbeLimitCounts{.packet_suppressed = sums[0],
                          .security_suppressed = sums[1],
                          .banned_dropped = sums[2],
                          .packet_over_total = sums[3],
                          .security_over_total = sums[4]};
}

}  // namespace orvane::capture
