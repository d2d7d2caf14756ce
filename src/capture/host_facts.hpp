#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip_prefix.hpp"

// What this host's own state says about the peers it cannot do without, for the bans: a ban
// covering one of them would cut the host off its network, so none may. Each reading is nothing
// when it cannot be made; the caller then refuses rather than risk it.
namespace orvane::capture {

// This host's addresses now, IPv4-mapped ones as IPv4.
std::optional<std::vector<IpAddress>> read_host_addresses();

// The next hops of every default route of every routing table, IPv4 and IPv6: a gateway given
// on the route, on each of its multipath hops, or on the kernel's nexthop objects it uses.
std::optional<std::vector<IpAddress>> read_default_gateways();

// The name servers `path` (resolv.conf's format) lists; none when there is no such file.
std::optional<std::vector<IpAddress>> read_name_servers(const std::string& path);

// The addresses `url`'s host resolves to now; none when it cannot be resolved (a name that does
// not resolve cannot be the source of a packet either).
std::vector<IpAddress> resolve_host_of(std::string_view url);

// The three readings, each read again when it is older than a second, so that an address, a
// route or a resolver the host gains after start-up is protected within a second of it.
class HostFacts {
 public:
  explicit HostFacts(std::string resolv_conf = "/etc/resolv.conf")
      : resolv_conf_(std::move(resolv_conf)) {}

  using Reading = std::optional<std::vector<IpAddress>>;
  const Reading& addresses() {
    return fresh(addresses_, [] { return read_host_addresses(); });
  }
  const Reading& gateways() {
    return fresh(gateways_, [] { return read_default_gateways(); });
  }
  const Reading& name_servers() {
    return fresh(name_servers_, [this] { return read_name_servers(resolv_conf_); });
  }

 private:
  static constexpr auto kFreshFor = std::chrono::seconds(1);
  struct Cached {
    Reading value;
    std::optional<std::chrono::steady_clock::time_point> read_at;
  };
  template <typename Read>
  const Reading& fresh(Cached& cached, Read read) {
    const auto now = std::chrono::steady_clock::now();
    if (!cached.read_at || now - *cached.read_at >= kFreshFor) {
      cached.value = read();
      cached.read_at = now;
    }
    return cached.value;
  }

  std::string resolv_conf_;
  Cached addresses_;
  Cached gateways_;
  Cached name_servers_;
};

}  // namespace orvane::capture
