#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/ip_prefix.hpp"
#include "common/unique_fd.hpp"

namespace orvane::capture {

// Puts the sources the collector said to block into the probe's BANNED_SOURCES, which then drops
// their packets to the monitored ports until the ban's time is up; the kernel ends it by itself.
// Never bans an address of `never_ban_builtin()`, of the operator's list, of the collector, or
// of this host. Used from one thread (the one that reads the verdicts); made() from any.
class BanList {
 public:
  // `map`: BANNED_SOURCES. `collector`: the addresses the collector's host name resolved to.
  BanList(UniqueFd map, std::chrono::seconds duration, std::vector<IpPrefix> never_ban,
          std::vector<IpAddress> collector);

  // What became of one "block" verdict for `source` (the event's src_ip text).
  enum class Outcome { banned, already_banned, refused, failed };
  // Bans `source` for the duration with one Info line, or refuses with one Warn line (once per
  // address). A source already banned keeps its ban as it is, without a line.
  Outcome ban(std::string_view source, std::string_view reason);

  // Bans made since the start.
  std::uint64_t made() const { return made_.load(std::memory_order_relaxed); }

 private:
  // Why no ban may cover `address`; empty when one may.
  std::string protected_by(const IpAddress& address) const;
  bool address_of_this_host(const IpAddress& plain) const;
  void warn_once(std::string_view source, std::string_view why, std::string_view reason);

  UniqueFd map_;
  std::chrono::seconds duration_;
  std::vector<IpPrefix> builtin_;
  std::vector<IpPrefix> never_ban_;
  std::vector<IpAddress> collector_;
  mutable std::optional<std::vector<IpAddress>> host_;  // this host's addresses, when last read
  mutable std::chrono::steady_clock::time_point host_read_;
  std::unordered_set<std::string> warned_;  // addresses refused already; bounded
  std::atomic<std::uint64_t> made_{0};
};

// The addresses `url`'s host resolves to now; none when it cannot be resolved (a name that does
// not resolve cannot be the source of a packet either).
std::vector<IpAddress> resolve_host_of(std::string_view url);

}  // namespace orvane::capture
