// encode_event_body on events made from the input. Input: a presence byte (1: pid, 2: comm,
// 4: namespace), ts (8 bytes), dst_port (2), tcp_flags (1), pkt_size (4), ttl (1) and pid (4),
// all little-endian, then src_ip, proto, iface, comm and namespace separated by 0xFF bytes.
//
// Properties: encoding fails exactly when a present string is not UTF-8; otherwise the body is
// one JSON object with the event's members in their fixed order and the same values, and the
// JSON library writes that object back to the very same bytes (compact, same escapes).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"
#include "forward/body.hpp"
#include "fuzz_check.hpp"

namespace {

std::uint64_t little_endian(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

constexpr std::size_t kFixed = 21;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kFixed) return 0;
  std::vector<std::string> strings(1);
  for (std::size_t i = kFixed; i < size; ++i) {
    if (data[i] == 0xFF) {
      strings.emplace_back();
    } else {
      strings.back().push_back(static_cast<char>(data[i]));
    }
  }
  strings.resize(5);

  orvane::event::EbpfEvent e;
  e.ts = little_endian(data + 1, 8);
  e.dst_port = static_cast<std::uint16_t>(little_endian(data + 9, 2));
  e.tcp_flags = data[11];
  e.pkt_size = static_cast<std::uint32_t>(little_endian(data + 12, 4));
  e.ttl = data[16];
  if (data[0] & 1) e.pid = static_cast<std::uint32_t>(little_endian(data + 17, 4));
  e.src_ip = strings[0];
  e.proto = strings[1];
  e.iface = strings[2];
  if (data[0] & 2) e.comm = strings[3];
  if (data[0] & 4) e.namespace_ = strings[4];

  bool all_utf8 = true;
  for (std::string_view s : {e.src_ip.view(), std::string_view(e.proto), std::string_view(e.iface)})
    all_utf8 &= orvane::utf8::valid(s);
  if (e.comm) all_utf8 &= orvane::utf8::valid(*e.comm);
  if (e.namespace_) all_utf8 &= orvane::utf8::valid(*e.namespace_);

  std::string body;
  const orvane::Status encoded = orvane::forward::encode_event_body(e, body);
  FUZZ_CHECK(encoded.ok() == all_utf8);
  if (!encoded.ok()) return 0;

  const auto json = nlohmann::ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(json.is_object());
  std::vector<std::string> keys{"ts",        "src_ip",   "dst_port", "proto",
                                "tcp_flags", "pkt_size", "ttl",      "iface"};
  if (e.pid) keys.push_back("pid");
  if (e.comm) keys.push_back("comm");
  if (e.namespace_) keys.push_back("namespace");
  std::vector<std::string> got;
  for (const auto& [key, value] : json.items()) got.push_back(key);
  FUZZ_CHECK(got == keys);
  FUZZ_CHECK(json["ts"].is_number_unsigned() && json["ts"].get<std::uint64_t>() == e.ts);
  FUZZ_CHECK(json["src_ip"] == std::string(e.src_ip.view()) && json["proto"] == e.proto &&
             json["iface"] == e.iface);
  FUZZ_CHECK(json["dst_port"] == e.dst_port && json["tcp_flags"] == e.tcp_flags);
  FUZZ_CHECK(json["pkt_size"] == e.pkt_size && json["ttl"] == e.ttl);
  if (e.pid) FUZZ_CHECK(json["pid"] == *e.pid);
  if (e.comm) FUZZ_CHECK(json["comm"] == *e.comm);
  if (e.namespace_) FUZZ_CHECK(json["namespace"] == *e.namespace_);
  FUZZ_CHECK(json.dump() == body);
  return 0;
}
