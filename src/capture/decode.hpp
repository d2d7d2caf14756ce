#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/error.hpp"
#include "event/ebpf_event.hpp"

namespace orvane::capture {

// One raw record decoded: the event it makes and, for a security record, its event type.
struct Decoded {
  std::uint32_t event_type = 0;  // 0 for a packet record
  event::EbpfEvent event;
};

// Every decoder has this shape; a record too short for its kind fails with "short buf". Bytes
// past the record's fields (the kernel's padding) are ignored.
using Decoder = Result<Decoded> (*)(std::span<const std::uint8_t>);

// Decodes one raw record of EVENTS (at least 20 bytes); the time-to-live is 64 when the record
// stops before it.
Result<Decoded> decode_packet_record(std::span<const std::uint8_t> record);

// Decodes one raw record of SECURITY_EVENTS (at least 24 bytes) into its event type and an
// event carrying the fixed values of a security event.
Result<Decoded> decode_security_record(std::span<const std::uint8_t> record);

// The same for the IPv6 records of EVENTS6 (at least 32 bytes, time-to-live 64 when the record
// stops before it) and SECURITY_EVENTS6 (at least 40 bytes). The source address is written in
// its RFC 5952 text form.
Result<Decoded> decode_packet6_record(std::span<const std::uint8_t> record);
Result<Decoded> decode_security6_record(std::span<const std::uint8_t> record);

// The text of a source address as the events carry it: dotted IPv4 when `version` is 4 (the
// first 4 bytes), RFC 5952 IPv6 otherwise; both read in network order.
std::string source_text(std::uint32_t version, const std::uint8_t (&bytes)[16]);

}  // namespace orvane::capture
