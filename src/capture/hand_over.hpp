#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What capture keeps across a restart of the sensor when it is handed over, and what a start
// took over from the run before it.
namespace orvane::capture {

// The maps a hand-over keeps are the rows of kProbeMaps (capture/probe_maps.hpp) marked kept: the
// records waiting in the rings, the probe's tallies, the ports, and the limits and the bans. A
// start reuses each that the new probe declares alike; the names are also what they are kept
// under.

// The names of the rest of what is kept: orvane_xdp's XDP link, and the ledger of the runs.
inline constexpr std::string_view kLinkName = "link";
inline constexpr std::string_view kLedgerName = "ledger";

// Whether `name` is one of the names above; other descriptors handed back are not ours.
bool kept_name(std::string_view name);

// What a start took over from the run before it, for its Info line.
struct TakeOver {
  bool link = false;                  // orvane_xdp's link, with the new program put on it
  bool ledger = false;                // the ledger of the runs
  std::vector<std::string> reused;    // maps the new probe declares alike, kept as they were
  std::vector<std::string> replaced;  // maps it declares otherwise: new ones, the old rings read
  std::uint64_t records = 0;          // records waiting in the rings taken over
  bool unclean = false;               // the run before ended without a stop
  bool any() const { return link || !reused.empty() || !replaced.empty(); }
  // Whether what is kept under `name` now is what the run before kept there.
  bool same(std::string_view name) const;
};

}  // namespace orvane::capture
