#pragma once

#include <cstdint>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

struct bpf_object;

namespace orvane::capture {

// What the sensor may ask of the probe beyond watching: a limit on the records each source
// makes, and bans of the sources the collector says to block. Both off by default; off, the
// probe's optional maps are neither needed nor touched.
struct Safeguards {
  std::uint64_t source_rate = 0;  // records a second per source after the burst; 0: no limit
  std::uint64_t source_burst = 20;
  bool bans = false;
};

// The maps the safeguards that are on work through, each a descriptor of its own (the maps
// outlive the object that made them); an empty one for a safeguard that is off.
struct SafeguardMaps {
  UniqueFd buckets;  // SOURCE_BUCKETS
  UniqueFd banned;   // BANNED_SOURCES
};

// On the loaded object, before anything is attached: checks the maps the safeguards that are on
// need (LIMITS, SOURCE_BUCKETS, BANNED_SOURCES, and COUNTERS with their slots) and writes LIMITS.
// A missing map or one of another shape is an error, reported like the other maps.
Result<SafeguardMaps> program_safeguards(bpf_object* object, const Safeguards& safeguards);

}  // namespace orvane::capture
