#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "event/ebpf_event.hpp"

namespace orvane::capture {

// Decodes one raw record of EVENTS. Records shorter than 20 bytes fail with "short buf";
// the time-to-live is 64 when the record stops before it. Bytes past the record's fields
// (the kernel's padding) are ignored.
Result<event::EbpfEvent> decode_packet_record(std::span<const std::uint8_t> record);

// Decodes one raw record of SECURITY_EVENTS into its event type and an event carrying the
// fixed values of a security event. Nothing for records shorter than 24 bytes.
std::optional<std::pair<std::uint32_t, event::EbpfEvent>> decode_security_record(
    std::span<const std::uint8_t> record);

// The same for the IPv6 records of EVENTS6 (unreadable under 32 bytes, time-to-live 64 when
// the record stops before it) and SECURITY_EVENTS6 (nothing under 40 bytes). The source address
// is written in its RFC 5952 text form.
Result<event::EbpfEvent> decode_packet6_record(std::span<const std::uint8_t> record);
std::optional<std::pair<std::uint32_t, event::EbpfEvent>> decode_security6_record(
    std::span<const std::uint8_t> record);

// The text of a source address as the events carry it: dotted IPv4 when `version` is 4 (the
// first 4 bytes), RFC 5952 IPv6 otherwise; both read in network order.
std::string source_text(std::uint32_t version, const std::uint8_t (&bytes)[16]);

}  // namespace orvane::capture
