/*
 * Turns a block verdict into a BPF map entry whose key is a network and whose value is the
 * monotonic time, in nanoseconds, at which the ban ends. ban() parses the address, widens it to
 * its network, checks that against the protected ones and writes the entry; refusals go through
 * refuse(), which counts each one but limits the log lines. An entry can outlive its end time, so
 * presence alone never means a ban is in force: the time must be compared too. The warning memory
 * and rate limits are plain members without a lock, which is why ban() belongs to one thread.
 */
#include "capture/bans.hpp"

#include <bpf/bpf.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "capture/libbpf_log.hpp"
#include "capture/map_walk.hpp"
#include "logging/log.hpp"
#include "orvane_records.h"

namespace orvane::capture {
namespace {

// Refusals remembered so that a collector repeating itself gets one line per address; past
// this many the memory starts again.
constexpr std::size_t kWarnedLimit = 1024;
// Longest ban in nanoseconds, about 146 years: small enough that adding it to the current
// monotonic time cannot wrap 64 bits.
constexpr std::uint64_t kFarAhead = std::uint64_t{1} << 62;
// A full table says so at most this often, and looks for expired bans to reclaim at most this
// often: under a storm of verdicts neither may take the flushing thread.
constexpr auto kFullWarnEvery = std::chrono::minutes(1);
constexpr auto kReclaimEvery = std::chrono::seconds(1);

// The clock of bpf_ktime_get_ns().
std::uint64_t kernel_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

orvane_source key_of(const IpPrefix& network) {
  // Starts zeroed because the kernel matches keys by their bytes: a field left unset would make
  // one network look like two.
  orvane_source key{};
  key.version = network.base.version;
  std::memcpy(key.addr, network.base.bytes.data(), sizeof key.addr);
  return key;
}

// The why= of a refusal's line.
std::string_view why_text(BanRefusal why) {
  switch (why) {
    case BanRefusal::not_an_address:
      return "not an IP address";
    case BanRefusal::builtin:
      return "loopback, link-local, unspecified or multicast address";
    case BanRefusal::never_ban:
      return "listed in --never-ban";
    case BanRefusal::collector:
      return "an address of the collector";
    case BanRefusal::host:
      return "an address of this host";
    case BanRefusal::gateway:
      return "a default gateway of this host";
    case BanRefusal::name_server:
      return "a name server of this host";
    // refuse() deals with a full table before it asks for this text; the case keeps the switch
    // complete.
    case BanRefusal::table_full:
      break;
  }
  return "the ban table is full";
}

}  // namespace

BanList::BanList(UniqueFd map, BanSettings settings, std::shared_ptr<BanTallies> tallies)
    : map_(std::move(map)),
      settings_(std::move(settings)),
      builtin_(never_ban_builtin()),
      host_(settings_.resolv_conf),
      tallies_(std::move(tallies)) {
  // The size only feeds the full-table warning; if the query fails it stays 0 and bans work as
  // before.
  bpf_map_info info{};
  std::uint32_t size = sizeof info;
  if (bpf_obj_get_info_by_fd(map_.get(), &info, &size) == 0) map_size_ = info.max_entries;
}

std::optional<BanRefusal> BanList::protected_by(const IpPrefix& network) {
  const auto holds_any = [&](const HostFacts::Reading& addresses) {
    // Cannot tell: refuse rather than risk cutting the host off.
    if (!addresses) return true;
    // Tests the whole network, not just the source: a /24 ban is refused if the gateway is any
    // address inside it.
    return std::any_of(addresses->begin(), addresses->end(),
                       [&](const IpAddress& a) { return network.overlaps(network_of(a, 128)); });
  };
  const auto overlaps_any = [&](const std::vector<IpPrefix>& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const IpPrefix& p) { return network.overlaps(p); });
  };
  // The first match wins, so this order decides which reason is counted and logged for a network
  // protected in several ways.
  if (overlaps_any(builtin_)) return BanRefusal::builtin;
  if (overlaps_any(settings_.never_ban)) return BanRefusal::never_ban;
  if (holds_any(settings_.collector)) return BanRefusal::collector;
  if (holds_any(host_.addresses())) return BanRefusal::host;
  if (holds_any(host_.gateways())) return BanRefusal::gateway;
  if (holds_any(host_.name_servers())) return BanRefusal::name_server;
  return std::nullopt;
}

BanList::Outcome BanList::refuse(BanRefusal why, std::string_view source, std::string_view reason) {
  tallies_->refused[static_cast<std::size_t>(why)].fetch_add(1, std::memory_order_relaxed);
  if (why == BanRefusal::table_full) {
    ++full_unsaid_;
    const auto now = std::chrono::steady_clock::now();
    if (!full_warned_ || now - *full_warned_ >= kFullWarnEvery) {
      full_warned_ = now;
      logging::event(logging::Level::Warn, "block verdicts not enforced: the ban table is full",
                     {{"refused", full_unsaid_}, {"size", map_size_}});
      // With a first refusal logged as 1 and 500 more inside the minute, the next line after it
      // says 501.
      full_unsaid_ = 0;
    }
    return Outcome::refused;
  }
  // Forgetting everything bounds the memory; the cost is that an address warned about earlier can
  // get a second line.
  if (warned_.size() >= kWarnedLimit) warned_.clear();
  if (warned_.emplace(source).second) {
    logging::event(logging::Level::Warn, "block verdict not enforced",
                   {{"ip", logging::Display{source}},
                    {"why", logging::Quoted{why_text(why)}},
                    {"reason", logging::Quoted{reason}}});
  }
  return Outcome::refused;
}

bool BanList::reclaim_expired() {
  const auto now = std::chrono::steady_clock::now();
  if (reclaimed_ && now - *reclaimed_ < kReclaimEvery) return false;
  // Set before the walk, so a walk that fails also waits out the interval.
  reclaimed_ = now;
  const std::uint64_t kernel_now = kernel_now_ns();
  std::vector<orvane_source> expired;
  if (!for_each_element<orvane_source, std::uint64_t>(
          map_.get(), [&](const orvane_source& key, std::uint64_t until) {
            if (until <= kernel_now) expired.push_back(key);
          })) {
    return false;
  }
  std::size_t removed = 0;
  // Deletes after the walk, since removing the key a walk stands on can send it back to the start.
  // Only successful deletions count as room made.
  for (const orvane_source& key : expired) removed += bpf_map_delete_elem(map_.get(), &key) == 0;
  return removed != 0;
}

BanList::Outcome BanList::ban(std::string_view source, std::string_view reason) {
  const auto address = parse_ip(source);
  if (!address) return refuse(BanRefusal::not_an_address, source, reason);
  const IpPrefix network = settings_.prefixes.network_of(*address);
  if (const auto why = protected_by(network)) return refuse(*why, source, reason);
  const orvane_source key = key_of(network);
  const std::uint64_t now = kernel_now_ns();
  std::uint64_t until = 0;
  // An entry whose time is up falls through, and the update below overwrites it in place.
  if (bpf_map_lookup_elem(map_.get(), &key, &until) == 0 && until > now) {
    return Outcome::already_banned;
  }
  const auto seconds = static_cast<std::uint64_t>(settings_.duration.count());
  // The cap applies to seconds, before the multiplication, so the product cannot overflow: 600
  // gives now + 600,000,000,000, and anything above 4,611,686,018 is cut to that.
  until = now + std::min(seconds, kFarAhead / 1'000'000'000u) * 1'000'000'000u;
  int err = bpf_map_update_elem(map_.get(), &key, &until, BPF_ANY) == 0 ? 0 : errno;
  // A full table: the bans whose time is up make room; one in force never does.
  if (err == E2BIG && reclaim_expired()) {
    err = bpf_map_update_elem(map_.get(), &key, &until, BPF_ANY) == 0 ? 0 : errno;
  }
  if (err == E2BIG) return refuse(BanRefusal::table_full, source, reason);
  if (err != 0) {
    logging::event(
        logging::Level::Error, "cannot ban a source",
        {{"ip", logging::Display{source}}, {"error", logging::Display{libbpf_error_text(err)}}});
    return Outcome::failed;
  }
  tallies_->made.fetch_add(1, std::memory_order_relaxed);
  logging::event(logging::Level::Info, "source banned",
                 {{"ip", logging::Display{network_text(network)}},
                  {"seconds", seconds},
                  {"reason", logging::Quoted{reason}}});
  return Outcome::banned;
}

std::optional<std::uint64_t> BanList::active() const {
  const std::uint64_t now = kernel_now_ns();
  std::uint64_t in_force = 0;
  // Adds 1 for each entry still in force; expired ones not yet reclaimed add 0, so this can be
  // below the number of entries.
  if (!for_each_element<orvane_source, std::uint64_t>(
          map_.get(),
          [&](const orvane_source&, std::uint64_t until) { in_force += until > now; })) {
    return std::nullopt;
  }
  return in_force;
}

}  // namespace orvane::capture
