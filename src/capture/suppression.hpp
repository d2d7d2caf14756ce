#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "common/unique_fd.hpp"

namespace orvane::capture {

// Makes the limit per source visible: what each source's bucket in the probe's SOURCE_BUCKETS
// held back since the previous report, one Warn line per source (most first), at most
// kLinesPerReport of them and the rest in one line. The exact totals per kind are the probe's
// COUNTERS; a bucket the kernel evicted between two reports takes its last count with it.
class SuppressionReport {
 public:
  static constexpr std::size_t kLinesPerReport = 10;

  explicit SuppressionReport(UniqueFd buckets) : map_(std::move(buckets)) {}

  // Logs what was held back since the last call; returns how many sources were limited.
  std::size_t report();

 private:
  using Key = std::array<std::uint8_t, 20>;  // struct orvane_source
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };

  UniqueFd map_;
  std::unordered_map<Key, std::uint64_t, KeyHash> seen_;  // each bucket's count at the last call
};

}  // namespace orvane::capture
