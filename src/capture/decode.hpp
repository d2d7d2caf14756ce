#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "capture/event.hpp"
#include "common/error.hpp"

namespace orvane::capture {

// Decodes one raw record of EVENTS. Records shorter than 20 bytes fail with "short buf";
// the time-to-live is 64 when the record stops before it. Bytes past the record's fields
// (the kernel's padding) are ignored.
Result<EbpfEvent> decode_packet_record(std::span<const std::uint8_t> record);

// Decodes one raw record of SECURITY_EVENTS into its event type and an event carrying the
// fixed values of a security event. Nothing for records shorter than 24 bytes.
std::optional<std::pair<std::uint32_t, EbpfEvent>> decode_security_record(
    std::span<const std::uint8_t> record);

}  // namespace orvane::capture
