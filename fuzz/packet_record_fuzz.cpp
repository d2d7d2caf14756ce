// decode_packet_record on any bytes: a record shorter than 20 bytes fails with "short buf"; any
// longer one decodes to exactly what its bytes hold, read here independently, byte by byte.
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "capture/decode.hpp"
#include "fuzz_check.hpp"

namespace {

std::string dotted(const std::uint8_t* p) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", p[3], p[2], p[1], p[0]);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = orvane::capture::decode_packet_record(std::span(data, size));
  if (size < 20) {
    FUZZ_CHECK(!decoded.ok() && decoded.error().message() == "short buf");
    return 0;
  }
  FUZZ_CHECK(decoded.ok() && decoded->event_type == 0);
  const orvane::event::EbpfEvent* event = &decoded->event;
  FUZZ_CHECK(event->ts == fuzz::little_endian(data, 8));
  FUZZ_CHECK(event->src_ip == dotted(data + 8));
  FUZZ_CHECK(event->dst_port == fuzz::little_endian(data + 12, 2));
  FUZZ_CHECK(event->proto == (data[14] == 6 ? "tcp" : "udp"));
  FUZZ_CHECK(event->tcp_flags == data[15]);
  FUZZ_CHECK(event->pkt_size == fuzz::little_endian(data + 16, 4));
  FUZZ_CHECK(event->ttl == (size > 20 ? data[20] : 64));
  FUZZ_CHECK(event->iface == "unknown");
  FUZZ_CHECK(!event->pid && !event->comm && !event->namespace_);
  return 0;
}
