// decode_packet6_record on any bytes: a record shorter than 32 bytes fails with "short buf"; any
// longer one decodes to exactly what its bytes hold, read here independently, the address text
// by the C library.
#include <cstdint>
#include <span>

#include "capture/decode.hpp"
#include "fuzz_check.hpp"
#include "ipv6_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = orvane::capture::decode_packet6_record(std::span(data, size));
  if (size < 32) {
    FUZZ_CHECK(!decoded.ok() && decoded.error().message() == "short buf");
    return 0;
  }
  FUZZ_CHECK(decoded.ok() && decoded->event_type == 0);
  const orvane::event::EbpfEvent* event = &decoded->event;
  FUZZ_CHECK(event->ts == fuzz::little_endian(data, 8));
  FUZZ_CHECK(event->src_ip == ipv6_text(data + 8));
  FUZZ_CHECK(event->dst_port == fuzz::little_endian(data + 24, 2));
  FUZZ_CHECK(event->proto == (data[26] == 6 ? "tcp" : "udp"));
  FUZZ_CHECK(event->tcp_flags == data[27]);
  FUZZ_CHECK(event->pkt_size == fuzz::little_endian(data + 28, 4));
  FUZZ_CHECK(event->ttl == (size > 32 ? data[32] : 64));
  FUZZ_CHECK(event->iface == "unknown");
  FUZZ_CHECK(!event->pid && !event->comm && !event->namespace_);
  return 0;
}
