/*
 * Turns text into IP addresses and prefixes and answers whether a prefix holds an address or
 * shares one with another prefix. A list is cut into pieces for parse_prefix, which takes the
 * address from parse_ip and checks the length itself. Matching relies on a base whose bits past
 * the length are zero: network_of produces such a base and parse_prefix rejects any other. Before
 * prefixes are tested for overlap, IPv4 ones are rewritten in their IPv4-mapped IPv6 form.
 */
#include "common/ip_prefix.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

#include "common/decimal.hpp"

namespace orvane {

std::optional<IpAddress> parse_ip(std::string_view text) {
  // inet_pton needs a terminated string; longer texts are no address anyway.
  if (text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string terminated(text);
  IpAddress address;
  if (inet_pton(AF_INET, terminated.c_str(), address.bytes.data()) == 1) {
    address.version = 4;
    return address;
  }
  if (inet_pton(AF_INET6, terminated.c_str(), address.bytes.data()) == 1) {
    address.version = 6;
    return address;
  }
  return std::nullopt;
}

IpAddress unmapped(const IpAddress& address) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (address.version != 6 || !std::equal(kMapped, kMapped + 12, address.bytes.begin())) {
    return address;
  }
  IpAddress v4;
  v4.version = 4;
  // The other 12 bytes stay zero from the initializer; the defaulted comparison covers all 16, so
  // leftovers would make equal addresses differ.
  std::copy_n(address.bytes.begin() + 12, 4, v4.bytes.begin());
  return v4;
}

namespace {

// Compares whole bytes, then the leftover bits: for a /10, byte 0 must be equal and byte 1 is
// compared under the mask 0xC0.
bool matches(const IpPrefix& prefix, const IpAddress& a) {
  const IpAddress& base = prefix.base;
  const unsigned length = prefix.length;
  if (a.version != base.version) return false;
  const unsigned whole = length / 8;
  if (!std::equal(base.bytes.begin(), base.bytes.begin() + whole, a.bytes.begin())) return false;
  const unsigned rest = length % 8;
  // Must come before the masked step: for a /128, `whole` is 16, one past the last byte.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  // Only the address is masked, since the base already has zeros there.
  return (a.bytes[whole] & mask) == base.bytes[whole];
}

// Bits are counted from the top of byte 0, so bit 10 is 0x20 in byte 1. A length equal to the
// width clears nothing.
void clear_past(IpAddress& address, unsigned length) {
  const unsigned width = address.version == 4 ? 32 : 128;
  for (unsigned bit = length; bit < width; ++bit) {
    address.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
}

// An IPv4 prefix as the prefix of the IPv4-mapped IPv6 addresses it holds; others unchanged.
IpPrefix as_v6(const IpPrefix& p) {
  if (p.base.version != 4) return p;
  IpPrefix mapped{.base = {.version = 6, .bytes = {}}, .length = 96 + p.length};
  mapped.base.bytes[10] = mapped.base.bytes[11] = 0xff;
  std::copy_n(p.base.bytes.begin(), 4, mapped.base.bytes.begin() + 12);
  return mapped;
}

}  // namespace

IpPrefix network_of(const IpAddress& address, unsigned length) {
  // Capping the length keeps matches() within the address bytes.
  IpPrefix network{.base = address, .length = std::min(length, address.version == 4 ? 32u : 128u)};
  clear_past(network.base, network.length);
  return network;
}

bool IpPrefix::overlaps(const IpPrefix& other) const {
  const IpPrefix a = as_v6(*this);
  const IpPrefix b = as_v6(other);
  // The shorter of two prefixes holds the other's base exactly when they overlap.
  return a.length <= b.length ? a.contains(b.base) : b.contains(a.base);
}

// An IPv4 prefix also holds the IPv4-mapped IPv6 form of its addresses.
bool IpPrefix::contains(const IpAddress& address) const {
  return matches(*this, address) || matches(*this, unmapped(address));
}

Result<IpPrefix> parse_prefix(std::string_view text) {
  const std::size_t slash = text.find('/');
  // Without a slash, `slash` is npos and substr takes the whole text.
  const auto address = parse_ip(text.substr(0, slash));
  if (!address)
    return Error(fmt::format("'{}' is not an IPv4 or IPv6 address", text.substr(0, slash)));
  IpPrefix prefix{.base = *address, .length = 0};
  const unsigned max = prefix.base.version == 4 ? 32 : 128;
  if (slash == std::string_view::npos) {
    prefix.length = max;
    return prefix;
  }
  // Parsed wider than the field so that the range check comes before the narrowing: 4294967304 is
  // refused instead of turning into 8.
  const auto length = decimal::parse<std::uint64_t>(text.substr(slash + 1));
  if (!length || length.value > max) {
    return Error(
        fmt::format("'{}' is not a prefix length from 0 to {}", text.substr(slash + 1), max));
  }
  prefix.length = static_cast<unsigned>(length.value);
  if (network_of(prefix.base, prefix.length) != prefix) {
    return Error(fmt::format("'{}' has bits set past its prefix length", text));
  }
  return prefix;
}

Result<std::vector<IpPrefix>> parse_prefix_list(std::string_view text) {
  std::vector<IpPrefix> prefixes;
  const auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  // Also true for empty text. Blank input has to return here, because the loop treats an empty
  // piece as an error.
  if (std::all_of(text.begin(), text.end(), is_space)) return prefixes;
  while (true) {
    const std::size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    while (!piece.empty() && is_space(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && is_space(piece.back())) piece.remove_suffix(1);
    if (piece.empty()) return Error("empty prefix in the list");
    auto prefix = parse_prefix(piece);
    if (!prefix) return std::move(prefix).error();
    prefixes.push_back(*prefix);
    if (comma == std::string_view::npos) break;
    // After a trailing comma the text is empty, and the next pass reports the empty piece.
    text.remove_prefix(comma + 1);
  }
  return prefixes;
}

std::vector<IpPrefix> never_ban_builtin() {
  std::vector<IpPrefix> prefixes;
  for (const std::string_view text :
       {"127.0.0.0/8", "169.254.0.0/16", "0.0.0.0/8", "224.0.0.0/4", "255.255.255.255/32",
        "::1/128", "fe80::/10", "::/128", "ff00::/8"}) {
    // Dereferenced without a check, so each literal must parse and have no bits set past its
    // length.
    prefixes.push_back(*parse_prefix(text));
  }
  return prefixes;
}

}  // namespace orvane
