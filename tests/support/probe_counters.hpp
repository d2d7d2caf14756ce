#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "common/unique_fd.hpp"
#include "orvane_records.h"

namespace orvane::test {

// Every slot of the default probe's COUNTERS (enum orvane_counter).
using CounterSums = std::array<std::uint64_t, ORVANE_COUNTER_SLOTS>;

// The probe's COUNTERS map (emitted and dropped records of each kind, summed over CPUs), found
// through the XDP program attached to `iface` inside network namespace `ns` and held open: it
// stays readable after the program has left the interface and the sensor has ended.
class HeldCounters {
 public:
  // Nothing when no program is attached there or it has no COUNTERS; `error` says why.
  static std::optional<HeldCounters> open(const std::string& ns, const std::string& iface,
                                          std::string& error);
  // Nothing when the kernel refuses the lookup.
  std::optional<CounterSums> read() const;

 private:
  explicit HeldCounters(UniqueFd map) : map_(std::move(map)) {}
  UniqueFd map_;
};

// Detaches the XDP link that holds the program on `iface` in namespace `ns`, as an operator's
// `bpftool link detach` would, without the link's owner knowing; false with `error` otherwise.
bool detach_xdp_link(const std::string& ns, const std::string& iface, std::string& error);

// The map read once, while the program is attached.
std::optional<CounterSums> probe_counters(const std::string& ns, const std::string& iface,
                                          std::string& error);

}  // namespace orvane::test
