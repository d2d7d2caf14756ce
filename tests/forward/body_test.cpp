/*
 * Pins the exact JSON text that encode_event_body produces for an event. Events start from
 * make_event or a default EbpfEvent, gain optional members through with() or direct assignment,
 * and go through encode(), which expects success. Whole strings are compared, so a change in
 * member order, spacing, number format or escaping fails a test. The invalid UTF-8 test calls
 * encode_event_body directly, because there the error status is the result wanted.
 */
#include <gtest/gtest.h>

#include "forward/forwarder.hpp"
#include "harness.hpp"

namespace orvane::forward {
namespace {

using event::EbpfEvent;
using test::make_event;

// Overwrites all three optional members, so passing {} clears one that the event already had.
EbpfEvent with(EbpfEvent e, std::optional<std::uint32_t> pid, std::optional<std::string> comm,
               std::optional<std::string> ns) {
  e.pid = pid;
  e.comm = std::move(comm);
  e.namespace_ = std::move(ns);
  return e;
}

std::string encode(const EbpfEvent& e) {
  // Starting from a non-empty string proves that the encoder replaces the contents of `out`; if it
  // appended, this text would lead every result.
  std::string out = "left over from an earlier event";
  const Status s = encode_event_body(e, out);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return out;
}

TEST(EventBody, MemberOrderPresenceAndNumbers) {
  EbpfEvent max;
  // The largest 64-bit value, 2^64 - 1. A detour through a double would round it to
  // 18446744073709551616 and fail the comparison.
  max.ts = 18446744073709551615ull;
  max.src_ip = "255.255.255.255";
  max.dst_port = 65535;
  max.proto = "udp";
  max.tcp_flags = 255;
  max.pkt_size = 4294967295u;
  max.ttl = 255;
  max.iface = "veth-a";
  EbpfEvent zero;  // every number 0, every string empty

  struct Case {
    const char* name;
    EbpfEvent event;
    std::string body;
  };
  // `zero` and `max` are moved into the table, so neither may be read afterwards. Presence depends
  // on the optional, not its value: pid 0 and an empty comm are written, while {} leaves the
  // member out.
  Case cases[] = {
      {"eight members", make_event("198.18.0.7", 8332, 1734181509123456789ull),
       R"({"ts":1734181509123456789,"src_ip":"198.18.0.7","dst_port":8332,"proto":"tcp",)"
       R"("tcp_flags":2,"pkt_size":60,"ttl":64,"iface":"eth0"})"},
      {"zeros and empty strings", std::move(zero),
       R"({"ts":0,"src_ip":"","dst_port":0,"proto":"","tcp_flags":0,"pkt_size":0,"ttl":0,)"
       R"("iface":""})"},
      {"eleven members at their widest", with(std::move(max), 4294967295u, "nginx", "host"),
       R"({"ts":18446744073709551615,"src_ip":"255.255.255.255","dst_port":65535,)"
       R"("proto":"udp","tcp_flags":255,"pkt_size":4294967295,"ttl":255,"iface":"veth-a",)"
       R"("pid":4294967295,"comm":"nginx","namespace":"host"})"},
      {"empty comm is kept, right after iface", with(make_event("1.2.3.4", 80), {}, "", {}),
       R"({"ts":1,"src_ip":"1.2.3.4","dst_port":80,"proto":"tcp","tcp_flags":2,"pkt_size":60,)"
       R"("ttl":64,"iface":"eth0","comm":""})"},
      {"pid 0 alone", with(make_event("1.2.3.4", 80), 0, {}, {}),
       R"({"ts":1,"src_ip":"1.2.3.4","dst_port":80,"proto":"tcp","tcp_flags":2,"pkt_size":60,)"
       R"("ttl":64,"iface":"eth0","pid":0})"},
      {"namespace alone", with(make_event("1.2.3.4", 80), {}, {}, "ns-1"),
       R"({"ts":1,"src_ip":"1.2.3.4","dst_port":80,"proto":"tcp","tcp_flags":2,"pkt_size":60,)"
       R"("ttl":64,"iface":"eth0","namespace":"ns-1"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(c.event), c.body) << c.name;
}

TEST(EventBody, StringEscaping) {
  // Quote and backslash, the five short escapes, other control bytes as \u00xx in lower case;
  // solidus, DEL and multi-byte UTF-8 copied as they are.
  std::string text = "q\"b\\s/\b\f\n\r\t\x01\x0b\x1b\x1f";
  // Added separately because building the string from a literal stops at the first NUL.
  text.push_back('\0');
  text += "\x7f \xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80";
  const std::string escaped = R"(q\"b\\s/\b\f\n\r\t\u0001\u000b\u001b\u001f\u0000)"
                              "\x7f \xc3\xa9\xe2\x80\x94\xf0\x9f\x98\x80";

  EbpfEvent e = make_event(text, 1);
  e.proto = "\"";
  e.iface = text;
  e.comm = text;
  e.namespace_ = "\\";
  EXPECT_EQ(encode(e), R"({"ts":1,"src_ip":")" + escaped +
                           R"(","dst_port":1,"proto":"\"","tcp_flags":2,"pkt_size":60,"ttl":64,)"
                           R"("iface":")" +
                           escaped + R"(","comm":")" + escaped + R"(","namespace":"\\"})");
}

TEST(EventBody, InvalidUtf8IsAnErrorNamingTheMember) {
  // In turn: a byte UTF-8 never uses, an overlong form of "/", the surrogate U+D800, and a
  // three-byte sequence missing its last byte.
  const std::string bad[] = {"\xff", "ok\xc0\xaf", "\xed\xa0\x80", "cut\xe2\x82"};
  const std::string members[] = {"src_ip", "proto", "iface", "comm", "namespace"};
  for (const std::string& text : bad) {
    for (const std::string& member : members) {
      // A fresh event each time keeps exactly one member invalid, so the name in the message can
      // only be that one.
      EbpfEvent e = make_event("1.2.3.4", 80);
      if (member == "src_ip") e.src_ip = text;
      if (member == "proto") e.proto = text;
      if (member == "iface") e.iface = text;
      if (member == "comm") e.comm = text;
      if (member == "namespace") e.namespace_ = text;
      std::string out;
      const Status s = encode_event_body(e, out);
      ASSERT_FALSE(s.ok()) << member;
      EXPECT_EQ(s.error().message(), "string member \"" + member + "\" is not valid UTF-8");
    }
  }
}

}  // namespace
}  // namespace orvane::forward
