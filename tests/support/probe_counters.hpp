#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace orvane::test {

// The probe's COUNTERS map summed over CPUs, slot by slot (emitted and dropped records of each
// perf array), read from the XDP program attached to `iface` inside network namespace `ns`.
// Nothing when no program is attached there or the map cannot be read; `error` says why.
std::optional<std::array<std::uint64_t, 4>> probe_counters(const std::string& ns,
                                                           const std::string& iface,
                                                           std::string& error);

}  // namespace orvane::test
