#include "capture/decode.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "common/hex.hpp"
#include "orvane_records.h"

namespace orvane::capture {
namespace {

using PacketRecord = orvane_packet_record;
using SecurityRecord = orvane_security_record;
using Packet6Record = orvane_packet6_record;
using Security6Record = orvane_security6_record;

// Records come straight out of a perf ring at any alignment; memcpy reads them safely and
// compiles to a plain load. The host is little-endian like the probe that wrote them.
static_assert(std::endian::native == std::endian::little, "records are host-order little-endian");

template <typename T>
T read_at(std::span<const std::uint8_t> record, std::size_t offset) {
  T value;
  std::memcpy(&value, record.data() + offset, sizeof value);
  return value;
}

// Dotted-quad text of the four bytes at `bytes`, most significant first; returns the end.
char* write_dotted(const std::uint8_t* bytes, char* out) {
  for (int i = 0; i < 4; ++i) {
    const unsigned byte = bytes[i];
    if (byte >= 100) *out++ = static_cast<char>('0' + byte / 100);
    if (byte >= 10) *out++ = static_cast<char>('0' + byte / 10 % 10);
    *out++ = static_cast<char>('0' + byte % 10);
    if (i != 3) *out++ = '.';
  }
  return out;
}

// The bound tells the compiler what the writers above guarantee: the text fits inside.
void set_text(event::AddressText& out, const char (&text)[event::AddressText::kInline],
              const char* end) {
  const auto size = std::min(static_cast<std::size_t>(end - text), sizeof text);
  out.assign(std::string_view(text, size));
}

// An IPv4 address read from a record in host order.
void write_ipv4(std::uint32_t address, event::AddressText& out) {
  const std::uint8_t bytes[4] = {
      static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
      static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
  char text[event::AddressText::kInline];
  set_text(out, text, write_dotted(bytes, text));
}

// The RFC 5952 text of a 16-byte address in network order: lower-case hex groups without
// leading zeros, the longest run of two or more zero groups (the first of equal ones) as "::",
// and an IPv4-mapped address as ::ffff: and its dotted quad.
void write_ipv6(const std::uint8_t* bytes, event::AddressText& out) {
  char text[event::AddressText::kInline];
  char* p = text;
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  if (groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
      groups[5] == 0xFFFF) {
    constexpr std::string_view kMapped = "::ffff:";
    std::memcpy(p, kMapped.data(), kMapped.size());
    set_text(out, text, write_dotted(bytes + 12, p + kMapped.size()));
    return;
  }
  int best = -1, best_len = 1;  // a single zero group is never shortened
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8;) {
    if (i == best) {
      *p++ = ':';
      *p++ = ':';
      i += best_len;
      continue;
    }
    if (i != 0 && i != best + best_len) *p++ = ':';
    const unsigned g = groups[i];
    for (int shift = 12; shift >= 0; shift -= 4) {
      if (shift == 0 || (g >> shift) != 0) *p++ = hex::digit(g >> shift);
    }
    ++i;
  }
  set_text(out, text, p);
}

constexpr std::uint8_t kIpProtoTcp = 6;
constexpr std::uint8_t kDefaultTtl = 64;
constexpr std::uint16_t kSecurityDstPort = 8080;

// The two families' records differ only in the address; `write_address` reads it at the
// record's `src_ip` offset.
template <typename Record, std::size_t kMinSize, typename WriteAddress>
Result<Decoded> decode_packet(std::span<const std::uint8_t> record, WriteAddress write_address) {
  if (record.size() < kMinSize) return Error("short buf");
  Decoded decoded;
  event::EbpfEvent& event = decoded.event;
  event.ts = read_at<std::uint64_t>(record, offsetof(Record, ts));
  write_address(record.data() + offsetof(Record, src_ip), event.src_ip);
  event.dst_port = read_at<std::uint16_t>(record, offsetof(Record, dst_port));
  event.proto = record[offsetof(Record, proto)] == kIpProtoTcp ? "tcp" : "udp";
  event.tcp_flags = record[offsetof(Record, tcp_flags)];
  event.pkt_size = read_at<std::uint32_t>(record, offsetof(Record, pkt_size));
  event.ttl = record.size() > offsetof(Record, ttl) ? record[offsetof(Record, ttl)] : kDefaultTtl;
  event.iface = "unknown";
  return decoded;
}

template <typename Record, typename WriteAddress>
Result<Decoded> decode_security(std::span<const std::uint8_t> record, WriteAddress write_address) {
  if (record.size() < sizeof(Record)) return Error("short buf");
  Decoded decoded;
  decoded.event_type = read_at<std::uint32_t>(record, offsetof(Record, event_type));
  event::EbpfEvent& event = decoded.event;
  event.ts = read_at<std::uint64_t>(record, offsetof(Record, ts));
  write_address(record.data() + offsetof(Record, src_ip), event.src_ip);
  event.dst_port = kSecurityDstPort;
  event.proto = "tcp";
  event.iface = "sivrel-filter";
  return decoded;
}

void ipv4_at(const std::uint8_t* at, event::AddressText& out) {
  std::uint32_t address;
  std::memcpy(&address, at, sizeof address);
  write_ipv4(address, out);
}

}  // namespace

Result<Decoded> decode_packet_record(std::span<const std::uint8_t> record) {
  return decode_packet<PacketRecord, ORVANE_PACKET_RECORD_MIN_SIZE>(record, ipv4_at);
}

Result<Decoded> decode_security_record(std::span<const std::uint8_t> record) {
  return decode_security<SecurityRecord>(record, ipv4_at);
}

Result<Decoded> decode_packet6_record(std::span<const std::uint8_t> record) {
  return decode_packet<Packet6Record, ORVANE_PACKET6_RECORD_MIN_SIZE>(record, write_ipv6);
}

Result<Decoded> decode_security6_record(std::span<const std::uint8_t> record) {
  return decode_security<Security6Record>(record, write_ipv6);
}

std::string source_text(std::uint32_t version, const std::uint8_t (&bytes)[16]) {
  event::AddressText text;
  if (version == 4) {
    write_ipv4(std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 |
                   std::uint32_t{bytes[2]} << 8 | bytes[3],
               text);
  } else {
    write_ipv6(bytes, text);
  }
  return std::string(text.view());
}

}  // namespace orvane::capture
