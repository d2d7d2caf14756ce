#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "event/small_string.hpp"

namespace orvane::event {

// Room for any source address text: IPv6 with an IPv4 tail is at most 45 characters.
using AddressText = SmallString<45>;

// One decoded kernel event. It owns its strings and is moved, never copied, from a reader
// through the event channel into a batch.
struct EbpfEvent {
  std::uint64_t ts = 0;
  AddressText src_ip;
  std::uint16_t dst_port = 0;
  std::string proto;
  std::uint8_t tcp_flags = 0;
  std::uint32_t pkt_size = 0;
  std::uint8_t ttl = 0;
  std::string iface;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> comm;
  std::optional<std::string> namespace_;  // "namespace" on the wire; the name is a C++ keyword

  EbpfEvent() = default;
  EbpfEvent(EbpfEvent&&) noexcept = default;
  EbpfEvent& operator=(EbpfEvent&&) noexcept = default;
  EbpfEvent(const EbpfEvent&) = delete;
  EbpfEvent& operator=(const EbpfEvent&) = delete;

  bool operator==(const EbpfEvent&) const = default;
};

}  // namespace orvane::event
