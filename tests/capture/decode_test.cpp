/*
 * Feeds hand-built byte records to the four decoders, packet and security for IPv4 and IPv6, and
 * compares the whole decoded event with an expected one. The base records are constants, and each
 * table derives its cases from them by cutting or patching bytes, so a case differs from its base
 * only where its name says. The table tests run their records through at_each_alignment, because a
 * record may start at any address. The last two tests check the text of IPv6 addresses and that
 * decoding makes no heap allocation.
 */
#include "capture/decode.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "event_print.hpp"

#include "alloc_counter.hpp"

namespace orvane::capture {
namespace {

using event::EbpfEvent;

using Bytes = std::vector<std::uint8_t>;

// A 21-byte packet record: ts 0x0102030405060708, address bytes 01 02 A8 C0, port bytes
// 90 1F, protocol 6, flags 0x12, size bytes 00 04 00 00, ttl 57.
const Bytes kPacket = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x01, 0x02, 0xA8,
                       0xC0, 0x90, 0x1F, 0x06, 0x12, 0x00, 0x04, 0x00, 0x00, 57};

// A 24-byte security record: type 7, address bytes 05 00 00 0A, ts 0x1122334455667788,
// then the eight bytes nobody reads.
const Bytes kSecurity = {0x07, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x0A, 0x88, 0x77, 0x66, 0x55,
                         0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Cuts a record short to probe the length limits; n must not exceed b.size(), or the end iterator
// would lie outside the vector.
Bytes first(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); }
// Works on its own copy, so the shared constants stay unchanged. A patch reaching past the end
// lengthens the record: seven bytes put at offset 21 of the 21-byte kPacket give 28.
Bytes with(Bytes b, std::size_t offset, Bytes patch) {
  if (b.size() < offset + patch.size()) b.resize(offset + patch.size());
  std::copy(patch.begin(), patch.end(), b.begin() + offset);
  return b;
}

// The event expected from kPacket, with only the parts the tables vary as parameters. The
// constants are its bytes read little-endian: 90 1F is 0x1F90, or 8080, and 00 04 00 00 is 0x400,
// or 1024.
EbpfEvent packet_event(std::string src_ip, std::string proto, std::uint8_t ttl) {
  EbpfEvent e;
  e.ts = 0x0102030405060708;
  e.src_ip = std::move(src_ip);
  e.dst_port = 8080;
  e.proto = std::move(proto);
  e.tcp_flags = 0x12;
  e.pkt_size = 1024;
  e.ttl = ttl;
  e.iface = "unknown";
  return e;
}

// The event expected from a security record. Only the address and time come from the record; port,
// protocol and interface are fixed values the decoder must supply, and the fields not set here
// must keep their defaults.
EbpfEvent security_event(std::string src_ip) {
  EbpfEvent e;
  e.ts = 0x1122334455667788;
  e.src_ip = std::move(src_ip);
  e.dst_port = 8080;
  e.proto = "tcp";
  e.iface = "sivrel-filter";
  return e;
}

// Records arrive at any alignment: every case is decoded at each of the eight.
template <typename F>
void at_each_alignment(const Bytes& record, F check) {
  // Shifts 0 to 7 cover each start address modulo 8, which matters for the 8-byte timestamp, the
  // widest integer in a record.
  for (std::size_t shift = 0; shift < 8; ++shift) {
    SCOPED_TRACE("alignment shift " + std::to_string(shift));
    // The extra byte keeps the storage non-empty, so even an empty record at shift 0 has a real
    // address behind it. The span below leaves that byte out of the record's length.
    Bytes storage(shift + record.size() + 1);
    std::copy(record.begin(), record.end(), storage.begin() + shift);
    check(std::span<const std::uint8_t>(storage.data() + shift, record.size()));
  }
}

// One row for either packet decoder; name becomes the trace text that tells which row failed.
struct PacketCase {
  const char* name;
  Bytes record;
  std::optional<EbpfEvent> want;  // nothing: "short buf"
};

// A record too short for its kind, the same failure from every decoder.
void expect_short(const Result<Decoded>& got) {
  // ASSERT returns from this function only, which is enough because callers return straight after
  // it.
  ASSERT_FALSE(got.ok());
  // Comparing the whole chain also rules out any context added around the message.
  EXPECT_EQ(got.error().chain(), std::vector<std::string>{"short buf"});
}

// N is deduced from the array, so tables of different lengths share this check, and the decoder is
// a parameter so that IPv4 and IPv6 packets are held to the same rules.
template <std::size_t N>
void check_packet_cases(const PacketCase (&cases)[N], Decoder decode) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed ASSERT inside the lambda ends just that alignment; the remaining alignments and
    // rows still run.
    at_each_alignment(c.record, [&](std::span<const std::uint8_t> record) {
      Result<Decoded> got = decode(record);
      if (!c.want) return expect_short(got);
      ASSERT_TRUE(got.ok()) << got.error().message();
      // A packet record carries no type field, so the decoder must report 0.
      EXPECT_EQ(got->event_type, 0u);
      EXPECT_EQ(got->event, *c.want);
    });
  }
}

TEST(DecodePacketRecord, Table) {
  // The ttl is the last byte, at offset 20, and may be missing; anything shorter than 20 bytes
  // fails. At offset 14 only 6 gives "tcp", and the other protocol numbers tried give "udp".
  // Address bytes are stored lowest first: 63 0A 09 64 reads as 100.9.10.99.
  PacketCase cases[] = {
      {"empty", {}, std::nullopt},
      {"19 bytes", first(kPacket, 19), std::nullopt},
      {"20 bytes: no ttl, 64 assumed", first(kPacket, 20), packet_event("192.168.2.1", "tcp", 64)},
      {"21 bytes", kPacket, packet_event("192.168.2.1", "tcp", 57)},
      {"28 bytes: kernel padding ignored", with(kPacket, 21, Bytes(7, 0xEE)),
       packet_event("192.168.2.1", "tcp", 57)},
      {"protocol 17", with(kPacket, 14, {17}), packet_event("192.168.2.1", "udp", 57)},
      {"protocol 1", with(kPacket, 14, {1}), packet_event("192.168.2.1", "udp", 57)},
      {"protocol 0", with(kPacket, 14, {0}), packet_event("192.168.2.1", "udp", 57)},
      {"protocol 255", with(kPacket, 14, {0xFF}), packet_event("192.168.2.1", "udp", 57)},
      {"address 0", with(kPacket, 8, {0, 0, 0, 0}), packet_event("0.0.0.0", "tcp", 57)},
      {"address all ones", with(kPacket, 8, {0xFF, 0xFF, 0xFF, 0xFF}),
       packet_event("255.255.255.255", "tcp", 57)},
      {"one, two and three digits", with(kPacket, 8, {0x63, 0x0A, 0x09, 0x64}),
       packet_event("100.9.10.99", "tcp", 57)},
  };
  check_packet_cases(cases, decode_packet_record);
}

TEST(DecodeSecurityRecord, Table) {
  struct Case {
    const char* name;
    Bytes record;
    std::optional<std::uint32_t> want_type;  // nothing: record too short
    std::string want_ip;
  };
  // All 24 bytes are required even though the last eight are not read, so 23 bytes must fail. The
  // type is little-endian: 04 03 02 01 gives 0x01020304, which would show a decoder that reads
  // only its low byte.
  const Case cases[] = {
      {"empty", {}, std::nullopt, ""},
      {"20 bytes: a 16-byte structure with padding", first(kSecurity, 20), std::nullopt, ""},
      {"23 bytes", first(kSecurity, 23), std::nullopt, ""},
      {"24 bytes", kSecurity, 7, "10.0.0.5"},
      {"trailing bytes change nothing", with(kSecurity, 16, Bytes(16, 0xAB)), 7, "10.0.0.5"},
      {"type and address are read whole",
       with(kSecurity, 0, {0x04, 0x03, 0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}), 0x01020304,
       "255.255.255.255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    at_each_alignment(c.record, [&](std::span<const std::uint8_t> record) {
      auto got = decode_security_record(record);
      if (!c.want_type) return expect_short(got);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->event_type, *c.want_type);
      EXPECT_EQ(got->event, security_event(c.want_ip));
    });
  }
}

// A 33-byte IPv6 packet record: the fields of kPacket with the address 2001:db8::1 (network
// order) in the wider slot.
const Bytes kAddress6 = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
// Built by growing: 8 timestamp bytes, 16 address bytes up to offset 24, then nine more, 33 in
// all. The wider address moves later fields by 12, so the protocol goes from 14 to 26 and the ttl
// from 20 to 32. The base constants must stay defined above this one, since initialization follows
// definition order.
const Bytes kPacket6 = with(with(first(kPacket, 8), 8, kAddress6), 24,
                            {0x90, 0x1F, 0x06, 0x12, 0x00, 0x04, 0x00, 0x00, 57});
// A 40-byte IPv6 security record: type 7, the same address, padding, ts, reserved.
const Bytes kSecurity6 =
    with(with(first(kSecurity, 4), 4, kAddress6), 20,
         {0, 0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0, 0, 0, 0});

TEST(DecodePacket6Record, Table) {
  PacketCase cases[] = {
      {"empty", {}, std::nullopt},
      {"31 bytes", first(kPacket6, 31), std::nullopt},
      {"32 bytes: no ttl, 64 assumed", first(kPacket6, 32), packet_event("2001:db8::1", "tcp", 64)},
      {"33 bytes", kPacket6, packet_event("2001:db8::1", "tcp", 57)},
      {"40 bytes: kernel padding ignored", with(kPacket6, 33, Bytes(7, 0xEE)),
       packet_event("2001:db8::1", "tcp", 57)},
      {"protocol 17", with(kPacket6, 26, {17}), packet_event("2001:db8::1", "udp", 57)},
  };
  check_packet_cases(cases, decode_packet6_record);
}

TEST(DecodeSecurity6Record, Table) {
  struct Case {
    const char* name;
    Bytes record;
    std::optional<std::uint32_t> want_type;  // nothing: record too short
  };
  // The patch at 20 covers the four padding bytes; the 16 bytes at 32 cover the eight reserved
  // ones and add eight past the end, making 48.
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"39 bytes", first(kSecurity6, 39), std::nullopt},
      {"40 bytes", kSecurity6, 7},
      {"padding, reserved and trailing bytes change nothing",
       with(with(kSecurity6, 20, {0xAB, 0xAB, 0xAB, 0xAB}), 32, Bytes(16, 0xAB)), 7},
      {"type read whole", with(kSecurity6, 0, {0x04, 0x03, 0x02, 0x01}), 0x01020304},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    at_each_alignment(c.record, [&](std::span<const std::uint8_t> record) {
      auto got = decode_security6_record(record);
      if (!c.want_type) return expect_short(got);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->event_type, *c.want_type);
      EXPECT_EQ(got->event, security_event("2001:db8::1"));
    });
  }
}

// The text of each address, through both IPv6 decoders.
TEST(DecodeIpv6Address, TextFollowsRfc5952) {
  const std::pair<Bytes, const char*> cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {{0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}, "fe80::1:2"},
      // One zero group stays as it is.
      {{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:1:1:1:1"},
      // The longest run is shortened, and of two equal runs the first.
      {{0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:0:0:1::1"},
      {{0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},
      // Lower-case hex without leading zeros.
      {{0x20, 0x01, 0x0D, 0xB8, 0x00, 0xAB, 0x00, 0x0C, 0x0F, 0x00, 0xFF, 0xFF, 0xAB, 0xCD, 0, 0},
       "2001:db8:ab:c:f00:ffff:abcd:0"},
      {Bytes(16, 0xFF), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      // IPv4-mapped: the dotted quad; the neighbouring forms are plain hex.
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 198, 18, 0, 2}, "::ffff:198.18.0.2"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 255, 255, 255, 255}, "::ffff:255.255.255.255"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}, "::ffff:0.0.0.0"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFE, 1, 2, 3, 4}, "::fffe:102:304"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, "::102:304"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 1, 2, 3, 4}, "::1:ffff:102:304"},
  };
  // The address starts at offset 8 in a packet record and at 4 in a security record; both decoders
  // must give the same text.
  for (const auto& [address, text] : cases) {
    SCOPED_TRACE(text);
    Result<Decoded> p = decode_packet6_record(with(kPacket6, 8, address));
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->event.src_ip, text);
    auto s = decode_security6_record(with(kSecurity6, 4, address));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->event.src_ip, text);
  }
}

TEST(Decode, AllocatesNothingOnTheHeap) {
  // Gives the longest IPv4 text, 15 characters, so an address buffer that is too small would show
  // as an allocation.
  const Bytes packet = with(kPacket, 8, {0xFF, 0xFF, 0xFF, 0xFF});
  const Bytes security = with(kSecurity, 4, {0xFF, 0xFF, 0xFF, 0xFF});
  {
    // The records are built before the counter starts, because their vectors allocate.
    test::AllocationCounter counter;
    Result<Decoded> p = decode_packet_record(packet);
    auto s = decode_security_record(security);
    // Counting stops before the assertions, so that allocations made by the test framework are not
    // charged to the decoders.
    const int allocations = counter.stop();
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(p->event.src_ip, "255.255.255.255");
    EXPECT_EQ(s->event.src_ip, "255.255.255.255");
    EXPECT_EQ(allocations, 0);
  }
  {
    // The longest texts of either IPv6 form.
    const Bytes packet6 = with(kPacket6, 8, Bytes(16, 0xFF));
    // An IPv4-mapped address, to cover the dotted form at its full 22 characters; the packet above
    // covers plain hex at 39.
    const Bytes security6 =
        with(kSecurity6, 4, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 255, 255, 255, 255});
    // A new counter starts again from zero, so this block's count is independent of the one
    // before.
    test::AllocationCounter counter;
    Result<Decoded> p = decode_packet6_record(packet6);
    auto s = decode_security6_record(security6);
    const int allocations = counter.stop();
    ASSERT_TRUE(p.ok());
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(p->event.src_ip, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    EXPECT_EQ(s->event.src_ip, "::ffff:255.255.255.255");
    EXPECT_EQ(allocations, 0);
  }
}

}  // namespace
}  // namespace orvane::capture
