#pragma once

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "common/ip_prefix.hpp"
#include "common/unique_fd.hpp"

struct bpf_object;

namespace orvane::capture {

// How many leading bits of a source address name the network the limit and the bans treat as
// one source: one host behind IPv4, one /64 (what one IPv6 host or LAN is given) behind IPv6.
// Set from the options, which hold the defaults.
struct SourcePrefixes {
  unsigned v4 = 0;
  unsigned v6 = 0;

  unsigned length_for(std::uint8_t version) const { return version == 4 ? v4 : v6; }
  IpPrefix network_of(const IpAddress& address) const {
    return orvane::network_of(address, length_for(address.version));
  }
};

// A source network as lines and metrics name it: the bare address for a single host
// ("198.18.0.2"), the prefix otherwise ("2001:db8:1:2::/64").
std::string network_text(const IpPrefix& network);

// What the sensor may ask of the probe beyond watching: a limit on the records each source
// network makes, a budget for all sources together, and bans of the sources the collector says
// to block. All off by default; off, the probe's optional maps are neither needed nor touched.
// The sizes of what is on come from the options, which hold their defaults.
struct Safeguards {
  std::uint64_t source_rate = 0;  // records a second per source after the burst; 0: no limit
  std::uint64_t source_burst = 0;
  SourcePrefixes prefixes;
  std::uint64_t total_rate = 0;  // records a second of each kind, all sources; 0: no budget
  std::uint64_t total_burst = 0;
  bool bans = false;
  std::uint32_t ban_table_size = 0;  // bans in force at once

  bool limit() const { return source_rate != 0; }
  bool budget() const { return total_rate != 0; }
  // Whether the probe keeps a bucket per source: for the limit, and to know the sources the
  // total budget lets through first.
  bool buckets() const { return limit() || budget(); }
  bool any() const { return buckets() || bans; }
};

// The maps the safeguards that are on work through, each a descriptor of its own (the maps
// outlive the object that made them); an empty one for a safeguard that is off.
struct SafeguardMaps {
  UniqueFd buckets;  // SOURCE_BUCKETS
  UniqueFd banned;   // BANNED_SOURCES
};

// On the opened object, before it is loaded: gives the ban table its size. A map that is
// missing or of another shape is left for program_safeguards to report.
Status size_safeguard_maps(bpf_object* object, const Safeguards& safeguards);

// On the loaded object, before anything is attached: checks the maps the safeguards that are on
// need (LIMITS, SOURCE_BUCKETS, TOTAL_BUCKETS, BANNED_SOURCES, and COUNTERS with their slots)
// and writes LIMITS. A missing map or one of another shape is an error, reported like the other
// maps.
Result<SafeguardMaps> program_safeguards(bpf_object* object, const Safeguards& safeguards);

}  // namespace orvane::capture
