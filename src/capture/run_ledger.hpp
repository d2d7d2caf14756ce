#pragma once

#include <cstdint>
#include <optional>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace orvane::capture {

// What one run of the sensor tells the next when capture is handed over. Kept in the kernel, in a
// map of the sensor's own kept with the probe's, so that it outlives a crash as they do.
struct RunRecord {
  std::uint64_t magic = 0;
  std::uint64_t runs = 0;     // starts so far
  std::uint64_t running = 0;  // 1 from a start until its orderly stop: 1 at a start, a crash
  // Records the kernel refused that the runs so far have reported (COUNTERS' figures): each
  // refusal is reported once over all of them.
  std::uint64_t reported_packet = 0;
  std::uint64_t reported_security = 0;
  std::uint64_t skb_mode = 0;  // orvane_xdp's link was made in generic (SKB) mode
  std::uint64_t reserved[2] = {};
};

// The ledger of the runs: a one-element array map holding a RunRecord.
class RunLedger {
 public:
  static constexpr std::uint64_t kMagic = 0x6f7276616e65'4c31;  // "orvane", "L1"

  // A new, empty ledger.
  static Result<RunLedger> create();
  // The one a previous run kept; nothing when `fd` is not a ledger of this shape.
  static std::optional<RunLedger> adopt(UniqueFd fd);

  int fd() const { return fd_.get(); }
  // Nothing when the kernel refuses the lookup.
  std::optional<RunRecord> read() const;
  Status write(const RunRecord& record) const;

 private:
  explicit RunLedger(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace orvane::capture
