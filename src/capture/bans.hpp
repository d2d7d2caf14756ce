#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "capture/host_facts.hpp"
#include "capture/safeguards.hpp"
#include "capture/tallies.hpp"
#include "common/ip_prefix.hpp"
#include "common/unique_fd.hpp"

namespace orvane::capture {

// Set from the options, which hold the defaults.
struct BanSettings {
  std::chrono::seconds duration{};
  SourcePrefixes prefixes;  // a ban covers its source's network, as the limit counts it
  std::vector<IpPrefix> never_ban;
  std::vector<IpAddress> collector;  // the addresses the collector's host name resolved to
  std::string resolv_conf = "/etc/resolv.conf";
};

// Puts the source networks the collector said to block into the probe's BANNED_SOURCES, which
// then drops what they send to be reported until the ban's time is up; the kernel ends it by
// itself. Never bans a network that holds an address no ban may cover (never_ban_builtin(), the
// operator's list, the collector, this host's addresses, default gateways and name servers), so
// a verdict on a forged packet cannot cut the host off. A ban in force is never pushed out: a
// full table refuses the new one. Used from one thread (the one that reads the verdicts); the
// counts and active() from any.
class BanList {
 public:
  // `map`: BANNED_SOURCES; `tallies`: where what it does is counted.
  BanList(UniqueFd map, BanSettings settings, std::shared_ptr<BanTallies> tallies);

  // What became of one "block" verdict for `source` (the event's src_ip text).
  enum class Outcome { banned, already_banned, refused, failed };
  // Bans `source`'s network for the duration with one Info line, or refuses with one Warn line
  // (once per address; a full table once a minute, with the count). A network already banned
  // keeps its ban as it is, without a line.
  Outcome ban(std::string_view source, std::string_view reason);

  // Bans in force now, as the kernel's map holds them; nothing when it cannot be read.
  std::optional<std::uint64_t> active() const;

 private:
  // Why no ban may cover `network`; nothing when one may.
  std::optional<BanRefusal> protected_by(const IpPrefix& network);
  Outcome refuse(BanRefusal why, std::string_view source, std::string_view reason);
  // Makes room by removing the bans whose time is up; whether any went.
  bool reclaim_expired();

  UniqueFd map_;
  std::uint32_t map_size_ = 0;
  BanSettings settings_;
  std::vector<IpPrefix> builtin_;
  HostFacts host_;
  std::unordered_set<std::string> warned_;  // addresses refused already; bounded
  std::optional<std::chrono::steady_clock::time_point> full_warned_;
  std::uint64_t full_unsaid_ = 0;  // refused for a full table since its last line
  std::optional<std::chrono::steady_clock::time_point> reclaimed_;
  std::shared_ptr<BanTallies> tallies_;
};

}  // namespace orvane::capture
