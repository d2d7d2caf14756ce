#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

// IP addresses and prefixes as the sensor's source maps and its never-ban list hold them.
namespace orvane {

// An IPv4 or IPv6 address in network order; IPv4 takes the first 4 bytes, the rest zero.
struct IpAddress {
  std::uint8_t version = 0;  // 4 or 6
  std::array<std::uint8_t, 16> bytes{};

  bool operator==(const IpAddress&) const = default;
};

// The address in `text`, IPv4 dotted or IPv6 text; nothing for anything else.
std::optional<IpAddress> parse_ip(std::string_view text);
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it carries; others unchanged.
IpAddress unmapped(const IpAddress& address);

struct IpPrefix {
  IpAddress base;       // the bits past `length` are zero
  unsigned length = 0;  // 0 to 32 for IPv4, 0 to 128 for IPv6

  bool contains(const IpAddress& address) const;
  // Whether the two share an address; an IPv4 prefix shares its addresses with their
  // IPv4-mapped IPv6 forms.
  bool overlaps(const IpPrefix& other) const;

  bool operator==(const IpPrefix&) const = default;
};

// The network of `length` bits (at most the family's width) that holds `address`.
IpPrefix network_of(const IpAddress& address, unsigned length);

// "ADDRESS/LENGTH" or a bare address (the address alone). Host bits past the length are an
// error: "198.18.0.1/16" is more likely a mistake than a wish.
Result<IpPrefix> parse_prefix(std::string_view text);
// Comma-separated prefixes, white space around each allowed; the empty text gives none, an
// empty piece is an error.
Result<std::vector<IpPrefix>> parse_prefix_list(std::string_view text);

// What no ban may ever cover: loopback, link-local, unspecified ("this network"), multicast and
// the IPv4 broadcast address, in both families.
std::vector<IpPrefix> never_ban_builtin();

}  // namespace orvane
