// decode_security6_record on any bytes: "short buf" for a record shorter than 40 bytes; otherwise
// the event type, address and timestamp its bytes hold and the fixed values of a security event.
#include <cstdint>
#include <span>

#include "capture/decode.hpp"
#include "fuzz_check.hpp"
#include "ipv6_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto decoded = orvane::capture::decode_security6_record(std::span(data, size));
  if (size < 40) {
    FUZZ_CHECK(!decoded.ok() && decoded.error().message() == "short buf");
    return 0;
  }
  FUZZ_CHECK(decoded.ok());
  const auto& [type, event] = *decoded;
  FUZZ_CHECK(type == fuzz::little_endian(data, 4));
  FUZZ_CHECK(event.src_ip == ipv6_text(data + 4));
  FUZZ_CHECK(event.ts == fuzz::little_endian(data + 24, 8));
  FUZZ_CHECK(event.dst_port == 8080 && event.proto == "tcp" && event.iface == "sivrel-filter");
  FUZZ_CHECK(event.tcp_flags == 0 && event.pkt_size == 0 && event.ttl == 0);
  FUZZ_CHECK(!event.pid && !event.comm && !event.namespace_);
  return 0;
}
