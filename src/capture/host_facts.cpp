/*
 * Gathers IP addresses from the running system: those of its interfaces, its default gateways, its
 * name servers and the ones a URL's host resolves to. Gateways come from netlink dumps in two
 * steps, the routes first and then the nexthop objects, which are asked for only when a route
 * refers to one by id. Binary addresses from the C library and from netlink all pass through
 * address_of(), which checks family and length. The functions returning an optional give nothing
 * when their source cannot be read and an empty list when it names no address; resolve_host_of()
 * gives an empty list in both cases. No list is cleared of duplicates.
 */
#include "capture/host_facts.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include "common/c_handle.hpp"
#include "common/file.hpp"
#include "common/unique_fd.hpp"
#include "common/url.hpp"

namespace orvane::capture {
namespace {

// resolv.conf is a few lines; anything near this is not one.
constexpr std::size_t kResolvConfLimit = 1 << 20;

// The length is checked before the copy, so a cut-off attribute gives nothing instead of a read
// past its end. Of longer input only the first 4 or 16 bytes count.
std::optional<IpAddress> address_of(int family, const void* bytes, std::size_t len) {
  IpAddress a;
  if (family == AF_INET && len >= 4) {
    a.version = 4;
    std::memcpy(a.bytes.data(), bytes, 4);
    return a;
  }
  if (family == AF_INET6 && len >= 16) {
    a.version = 6;
    std::memcpy(a.bytes.data(), bytes, 16);
    return unmapped(a);
  }
  return std::nullopt;
}

// getifaddrs() also lists interfaces without an address and link-layer entries; both give nothing
// here, and the callers skip them.
std::optional<IpAddress> from_sockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    return address_of(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  }
  if (sa->sa_family == AF_INET6) {
    return address_of(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
  }
  return std::nullopt;
}

// The attributes of a netlink message's body, from `first`, as (type, payload, length).
template <typename Each>
void for_each_attribute(const rtattr* first, int len, Each each) {
  // RTA_NEXT also takes the attribute's aligned size off `len`, and RTA_OK checks the next one
  // against what is left, so the walk ends at a truncated attribute.
  for (const rtattr* a = first; RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    each(a->rta_type, RTA_DATA(a), RTA_PAYLOAD(a));
  }
}

// A gateway named by RTA_GATEWAY (in the route's family) or RTA_VIA (in a family of its own).
void add_gateway(unsigned short type, const void* data, std::size_t len, int family,
                 std::vector<IpAddress>& out) {
  std::optional<IpAddress> a;
  if (type == RTA_GATEWAY) a = address_of(family, data, len);
  // RTA_VIA lets an IPv4 route use an IPv6 gateway. Its payload is a two-byte family and then the
  // address: 18 bytes leave 16 for an IPv6 one.
  if (type == RTA_VIA && len >= sizeof(rtvia)) {
    const auto* via = static_cast<const rtvia*>(data);
    a = address_of(via->rtvia_family, via->rtvia_addr, len - sizeof(rtvia));
  }
  if (a) out.push_back(*a);
}

// Sends one dump request on a netlink socket of its own and hands every message of the answer
// to `each`; false when the kernel refuses the request or the answer cannot be read.
template <typename Body>
bool dump(std::uint16_t type, const Body& body, const std::function<void(const nlmsghdr*)>& each) {
  const UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return false;
  // The kernel answers at once; the limit only keeps a stuck socket from holding the caller.
  const timeval timeout{.tv_sec = 1, .tv_usec = 0};
  (void)setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  struct {
    nlmsghdr header;
    Body body;
  } request{};
  // The body follows the 16-byte header without padding, so the struct's size is the message
  // length: 28 for an rtmsg of 12 bytes.
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body = body;
  if (::send(fd.get(), &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) {
    return false;
  }
  // Aligned so that the received bytes can be read in place as message headers.
  alignas(nlmsghdr) std::array<char, 32768> buffer;
  while (true) {
    const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // A timeout counts as a failure too. The answer is complete only at NLMSG_DONE, so what `each`
    // has collected by now may be partial, and the callers discard it.
    if (n <= 0) return false;
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return true;
      if (h->nlmsg_type == NLMSG_ERROR) return false;
      each(h);
    }
  }
}

struct DefaultRoutes {
  std::vector<IpAddress> gateways;
  std::vector<std::uint32_t> nexthop_ids;  // nexthop objects the routes use
};

void read_route(const nlmsghdr* h, DefaultRoutes& out) {
  if (h->nlmsg_type != RTM_NEWROUTE) return;
  const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(h));
  // A destination prefix of length 0 marks a default route. Other route types, such as an
  // unreachable or blackhole default, lead to no gateway.
  if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return;
  const int family = route->rtm_family;
  for_each_attribute(RTM_RTA(route), static_cast<int>(RTM_PAYLOAD(h)),
                     [&](unsigned short type, const void* data, std::size_t len) {
                       add_gateway(type, data, len, family, out.gateways);
                       if (type == RTA_NH_ID && len >= 4) {
                         std::uint32_t id;
                         std::memcpy(&id, data, 4);
                         out.nexthop_ids.push_back(id);
                       }
                       // A multipath route nests its gateways in this attribute: a row of
                       // rtnexthop headers, each followed by attributes of its own.
                       if (type != RTA_MULTIPATH) return;
                       const auto* hop = static_cast<const rtnexthop*>(data);
                       auto left = static_cast<int>(len);
                       while (RTNH_OK(hop, left)) {
                         // rtnh_len includes the 8-byte hop header, which is taken off here: a hop
                         // of 16 bytes leaves 8, enough for one IPv4 gateway attribute.
                         for_each_attribute(RTNH_DATA(hop),
                                            hop->rtnh_len - static_cast<int>(RTNH_LENGTH(0)),
                                            [&](unsigned short t, const void* d, std::size_t l) {
                                              add_gateway(t, d, l, family, out.gateways);
                                            });
                         // Must come before `hop` moves on, since the size to take off is that of
                         // the hop just read.
                         left -= RTNH_ALIGN(hop->rtnh_len);
                         hop = RTNH_NEXT(hop);
                       }
                     });
}

// The kernel's nexthop objects: a gateway, or a group of other nexthops.
struct Nexthop {
  std::optional<IpAddress> gateway;
  std::vector<std::uint32_t> group;
};

void read_nexthop(const nlmsghdr* h, std::map<std::uint32_t, Nexthop>& out) {
  if (h->nlmsg_type != RTM_NEWNEXTHOP) return;
  const auto* nh = static_cast<const nhmsg*>(NLMSG_DATA(h));
  // RTM_RTA is made for an rtmsg body, so for nhmsg the start of the attributes and their length
  // are worked out by hand.
  const auto* first = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(nh) +
                                                      NLMSG_ALIGN(sizeof(nhmsg)));
  const int len = static_cast<int>(h->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof(nhmsg)));
  std::uint32_t id = 0;
  Nexthop hop;
  for_each_attribute(first, len, [&](unsigned short type, const void* data, std::size_t l) {
    if (type == NHA_ID && l >= 4) std::memcpy(&id, data, 4);
    if (type == NHA_GATEWAY) hop.gateway = address_of(nh->nh_family, data, l);
    if (type == NHA_GROUP) {
      const auto* members = static_cast<const nexthop_grp*>(data);
      // The division drops a tail shorter than a whole group entry.
      for (std::size_t i = 0; i < l / sizeof(nexthop_grp); ++i) hop.group.push_back(members[i].id);
    }
  });
  // The id is still 0 when the message carried none; no route could then be matched to the
  // nexthop.
  if (id != 0) out[id] = std::move(hop);
}

}  // namespace

std::optional<std::vector<IpAddress>> read_host_addresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  // Frees the list on every way out; `list` itself stays in use for the walk.
  const CHandle<ifaddrs, freeifaddrs> owner(list);
  std::vector<IpAddress> addresses;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (const auto a = from_sockaddr(i->ifa_addr)) addresses.push_back(*a);
  }
  return addresses;
}

std::optional<std::vector<IpAddress>> read_default_gateways() {
  DefaultRoutes routes;
  // Every family and every table: a dump that names neither gives them all.
  rtmsg all_routes{};
  all_routes.rtm_family = AF_UNSPEC;
  if (!dump(RTM_GETROUTE, all_routes, [&](const nlmsghdr* h) { read_route(h, routes); })) {
    return std::nullopt;
  }
  // A kernel without nexthop objects would refuse this second dump, but its routes carry no such
  // ids, so it is never asked.
  if (!routes.nexthop_ids.empty()) {
    std::map<std::uint32_t, Nexthop> nexthops;
    nhmsg all_nexthops{};
    all_nexthops.nh_family = AF_UNSPEC;
    if (!dump(RTM_GETNEXTHOP, all_nexthops,
              [&](const nlmsghdr* h) { read_nexthop(h, nexthops); })) {
      return std::nullopt;
    }
    // The two dumps are taken at different moments: a nexthop removed in between is not found and
    // is passed over, without failing the whole read.
    const auto gateway_of = [&](std::uint32_t id) {
      const auto found = nexthops.find(id);
      if (found != nexthops.end() && found->second.gateway) {
        routes.gateways.push_back(*found->second.gateway);
      }
    };
    for (const std::uint32_t id : routes.nexthop_ids) {
      // For a group this adds nothing, as the gateways belong to its members, which are looked up
      // below.
      gateway_of(id);
      // A group holds plain nexthops only (the kernel refuses nested groups).
      if (const auto group = nexthops.find(id); group != nexthops.end()) {
        for (const std::uint32_t member : group->second.group) gateway_of(member);
      }
    }
  }
  return routes.gateways;
}

std::optional<std::vector<IpAddress>> read_name_servers(const std::string& path) {
  std::vector<IpAddress> servers;
  auto text = read_regular_file(path, kResolvConfLimit, "a resolver configuration");
  if (!text) {
    // No file, no resolvers: the C library then asks no one.
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) return servers;
    return std::nullopt;
  }
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string keyword, value;
    // Words after the address are ignored, and so are lines with another keyword or no value. A
    // server whose address does not parse is skipped as well.
    if (!(words >> keyword >> value) || keyword != "nameserver") continue;
    // A link-local server carries its interface: fe80::1%eth0.
    if (const auto a = parse_ip(value.substr(0, value.find('%')))) servers.push_back(unmapped(*a));
  }
  return servers;
}

// Blocks for as long as the system resolver takes, so it does not belong on a thread that must not
// wait.
std::vector<IpAddress> resolve_host_of(std::string_view url) {
  std::vector<IpAddress> addresses;
  const auto host = url::host(url);
  if (!host) return addresses;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo() would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(std::string(*host).c_str(), nullptr, &hints, &found) != 0) return addresses;
  const CHandle<addrinfo, freeaddrinfo> owner(found);
  for (const addrinfo* i = found; i != nullptr; i = i->ai_next) {
    if (const auto a = from_sockaddr(i->ai_addr)) addresses.push_back(*a);
  }
  return addresses;
}

}  // namespace orvane::capture
