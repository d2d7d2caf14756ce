#include "capture/decode.hpp"

#include <bit>
#include <cstddef>
#include <cstring>

#include "orvane_records.h"

namespace orvane::capture {
namespace {

using PacketRecord = orvane_packet_record;
using SecurityRecord = orvane_security_record;

// Records come straight out of a perf ring at any alignment; memcpy reads them safely and
// compiles to a plain load. The host is little-endian like the probe that wrote them.
static_assert(std::endian::native == std::endian::little, "records are host-order little-endian");

template <typename T>
T read_at(std::span<const std::uint8_t> record, std::size_t offset) {
  T value;
  std::memcpy(&value, record.data() + offset, sizeof value);
  return value;
}

// Dotted-quad text of a host-order address, most significant byte first. At most 15
// characters, so the string keeps it in its small buffer and nothing is allocated.
std::string address_text(std::uint32_t address) {
  char text[16];
  char* out = text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned byte = (address >> shift) & 0xFFu;
    if (byte >= 100) *out++ = static_cast<char>('0' + byte / 100);
    if (byte >= 10) *out++ = static_cast<char>('0' + byte / 10 % 10);
    *out++ = static_cast<char>('0' + byte % 10);
    if (shift != 0) *out++ = '.';
  }
  return std::string(text, static_cast<std::size_t>(out - text));
}

constexpr std::uint8_t kIpProtoTcp = 6;
constexpr std::uint8_t kDefaultTtl = 64;
constexpr std::uint16_t kSecurityDstPort = 8080;

}  // namespace

Result<event::EbpfEvent> decode_packet_record(std::span<const std::uint8_t> record) {
  if (record.size() < ORVANE_PACKET_RECORD_MIN_SIZE) return Error("short buf");
  event::EbpfEvent event;
  event.ts = read_at<std::uint64_t>(record, offsetof(PacketRecord, ts));
  event.src_ip = address_text(read_at<std::uint32_t>(record, offsetof(PacketRecord, src_ip)));
  event.dst_port = read_at<std::uint16_t>(record, offsetof(PacketRecord, dst_port));
  event.proto = record[offsetof(PacketRecord, proto)] == kIpProtoTcp ? "tcp" : "udp";
  event.tcp_flags = record[offsetof(PacketRecord, tcp_flags)];
  event.pkt_size = read_at<std::uint32_t>(record, offsetof(PacketRecord, pkt_size));
  event.ttl = record.size() > offsetof(PacketRecord, ttl) ? record[offsetof(PacketRecord, ttl)]
                                                          : kDefaultTtl;
  event.iface = "unknown";
  return event;
}

std::optional<std::pair<std::uint32_t, event::EbpfEvent>> decode_security_record(
    std::span<const std::uint8_t> record) {
  if (record.size() < sizeof(SecurityRecord)) return std::nullopt;
  event::EbpfEvent event;
  event.ts = read_at<std::uint64_t>(record, offsetof(SecurityRecord, ts));
  event.src_ip = address_text(read_at<std::uint32_t>(record, offsetof(SecurityRecord, src_ip)));
  event.dst_port = kSecurityDstPort;
  event.proto = "tcp";
  event.iface = "sivrel-filter";
  return std::pair{read_at<std::uint32_t>(record, offsetof(SecurityRecord, event_type)),
                   std::move(event)};
}

}  // namespace orvane::capture
