// decode_security_record on any bytes: "short buf" for a record shorter than 24 bytes; otherwise
// the event type, address and timestamp its bytes hold and the fixed values of a security event.
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "capture/decode.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto decoded = orvane::capture::decode_security_record(std::span(data, size));
  if (size < 24) {
    FUZZ_CHECK(!decoded.ok() && decoded.error().message() == "short buf");
    return 0;
  }
  FUZZ_CHECK(decoded.ok());
  const auto& [type, event] = *decoded;
  char address[16];
  std::snprintf(address, sizeof address, "%u.%u.%u.%u", data[7], data[6], data[5], data[4]);
  FUZZ_CHECK(type == fuzz::little_endian(data, 4));
  FUZZ_CHECK(event.src_ip == address);
  FUZZ_CHECK(event.ts == fuzz::little_endian(data + 8, 8));
  FUZZ_CHECK(event.dst_port == 8080 && event.proto == "tcp" && event.iface == "sivrel-filter");
  FUZZ_CHECK(event.tcp_flags == 0 && event.pkt_size == 0 && event.ttl == 0);
  FUZZ_CHECK(!event.pid && !event.comm && !event.namespace_);
  return 0;
}
