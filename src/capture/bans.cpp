#include "capture/bans.hpp"

#include <bpf/bpf.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "capture/libbpf_log.hpp"
#include "common/url.hpp"
#include "logging/log.hpp"
#include "orvane_records.h"

namespace orvane::capture {
namespace {

// How long the host's addresses, once read, are trusted.
constexpr auto kHostAddressesFor = std::chrono::seconds(1);
// Refusals remembered so that a collector repeating itself gets one line per address; past
// this many the memory starts again.
constexpr std::size_t kWarnedLimit = 1024;
constexpr std::uint64_t kFarAhead = std::uint64_t{1} << 62;

// The clock of bpf_ktime_get_ns().
std::uint64_t kernel_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

std::optional<IpAddress> from_sockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  IpAddress a;
  if (sa->sa_family == AF_INET) {
    a.version = 4;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return a;
  }
  if (sa->sa_family == AF_INET6) {
    a.version = 6;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

// This host's addresses now; nothing when they cannot be read.
std::optional<std::vector<IpAddress>> host_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
  std::vector<IpAddress> addresses;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (const auto a = from_sockaddr(i->ifa_addr)) addresses.push_back(unmapped(*a));
  }
  return addresses;
}

orvane_source key_of(const IpAddress& address) {
  orvane_source key{};
  key.version = address.version;
  std::memcpy(key.addr, address.bytes.data(), sizeof key.addr);
  return key;
}

}  // namespace

BanList::BanList(UniqueFd map, std::chrono::seconds duration, std::vector<IpPrefix> never_ban,
                 std::vector<IpAddress> collector)
    : map_(std::move(map)),
      duration_(duration),
      builtin_(never_ban_builtin()),
      never_ban_(std::move(never_ban)),
      collector_(std::move(collector)) {}

std::string BanList::protected_by(const IpAddress& address) const {
  for (const IpPrefix& p : builtin_) {
    if (p.contains(address)) return "loopback, link-local, unspecified or multicast address";
  }
  for (const IpPrefix& p : never_ban_) {
    if (p.contains(address)) return "listed in --never-ban";
  }
  const IpAddress plain = unmapped(address);
  for (const IpAddress& c : collector_) {
    if (unmapped(c) == plain) return "an address of the collector";
  }
  if (address_of_this_host(plain)) return "an address of this host";
  return {};
}

bool BanList::address_of_this_host(const IpAddress& plain) const {
  // Read again after a while rather than once: addresses come and go (DHCP, SLAAC). Not at
  // every ban: a collector that blocks many sources at once must not stall the flushing thread.
  const auto now = std::chrono::steady_clock::now();
  if (!host_ || now - host_read_ >= kHostAddressesFor) {
    host_ = host_addresses();
    host_read_ = now;
  }
  if (!host_) return true;  // cannot tell: refuse rather than risk it
  return std::find(host_->begin(), host_->end(), plain) != host_->end();
}

void BanList::warn_once(std::string_view source, std::string_view why, std::string_view reason) {
  if (warned_.size() >= kWarnedLimit) warned_.clear();
  if (!warned_.emplace(source).second) return;
  logging::event(logging::Level::Warn, "block verdict not enforced",
                 {{"ip", logging::Display{source}},
                  {"why", logging::Quoted{why}},
                  {"reason", logging::Quoted{reason}}});
}

BanList::Outcome BanList::ban(std::string_view source, std::string_view reason) {
  const auto address = parse_ip(source);
  if (!address) {
    warn_once(source, "not an IP address", reason);
    return Outcome::refused;
  }
  if (std::string why = protected_by(*address); !why.empty()) {
    warn_once(source, why, reason);
    return Outcome::refused;
  }
  const orvane_source key = key_of(*address);
  const std::uint64_t now = kernel_now_ns();
  std::uint64_t until = 0;
  if (bpf_map_lookup_elem(map_.get(), &key, &until) == 0 && until > now) {
    return Outcome::already_banned;
  }
  const auto seconds = static_cast<std::uint64_t>(duration_.count());
  until = now + std::min(seconds, kFarAhead / 1'000'000'000u) * 1'000'000'000u;
  if (bpf_map_update_elem(map_.get(), &key, &until, BPF_ANY) != 0) {
    const int err = errno;
    logging::event(
        logging::Level::Error, "cannot ban a source",
        {{"ip", logging::Display{source}}, {"error", logging::Display{libbpf_error_text(err)}}});
    return Outcome::failed;
  }
  made_.fetch_add(1, std::memory_order_relaxed);
  logging::event(logging::Level::Info, "source banned",
                 {{"ip", logging::Display{source}},
                  {"seconds", seconds},
                  {"reason", logging::Quoted{reason}}});
  return Outcome::banned;
}

std::vector<IpAddress> resolve_host_of(std::string_view url) {
  std::vector<IpAddress> addresses;
  const auto host = url::host(url);
  if (!host) return addresses;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(std::string(*host).c_str(), nullptr, &hints, &found) != 0) return addresses;
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(found, freeaddrinfo);
  for (const addrinfo* i = found; i != nullptr; i = i->ai_next) {
    if (const auto a = from_sockaddr(i->ai_addr)) addresses.push_back(*a);
  }
  return addresses;
}

}  // namespace orvane::capture
