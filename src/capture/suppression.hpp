#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "capture/counter_map.hpp"
#include "capture/safeguards.hpp"
#include "common/unique_fd.hpp"

namespace orvane::capture {

// Makes the limits visible: what each source network's bucket in the probe's SOURCE_BUCKETS
// held back since the previous report, one Warn line per source (most first), at most
// kLinesPerReport of them and the rest in one line; and what the total budget held back, from
// COUNTERS. A source held back for the first time, and the total budget's first hold, are named
// within a second rather than at the next report. The exact totals per kind are the probe's
// COUNTERS; a bucket the kernel evicted between two reports takes its last count with it.
class SuppressionReport : public std::enable_shared_from_this<SuppressionReport> {
 public:
  static constexpr std::size_t kLinesPerReport = 10;
  static constexpr std::chrono::seconds kFirstWithin{1};

  // `counters` may be null (no total budget line, and the first-time look reads the buckets
  // every time).
  SuppressionReport(UniqueFd buckets, SourcePrefixes prefixes,
                    std::shared_ptr<const CounterMap> counters = nullptr);

  // Logs what was held back since the last call; returns how many sources were limited.
  std::size_t report();
  // Names the sources held back for the first time since the start, and the total budget's first
  // hold; returns how many lines it wrote.
  std::size_t report_first();

  // Looks for first holds every kFirstWithin on `executor`, until stop().
  void start(const asio::any_io_executor& executor);
  void stop();

 private:
  using Key = std::array<std::uint8_t, 20>;  // struct orvane_source
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  void arm();
  // The held-back counts (per source, total budget) the probe's map says, summed over kinds;
  // nothing when it cannot tell.
  std::optional<std::array<std::uint64_t, 2>> held_counts() const;

  UniqueFd map_;
  SourcePrefixes prefixes_;
  std::shared_ptr<const CounterMap> counters_;
  std::unordered_map<Key, std::uint64_t, KeyHash> seen_;  // each bucket's count when last said
  std::unordered_set<Key, KeyHash> named_;                // sources said at least once; bounded
  std::uint64_t total_packet_ = 0;  // the total budget's holds, when last said
  std::uint64_t total_security_ = 0;
  std::array<std::uint64_t, 2> looked_{};  // held_counts() at the last first-time look
  std::unique_ptr<asio::steady_timer> timer_;
};

}  // namespace orvane::capture
