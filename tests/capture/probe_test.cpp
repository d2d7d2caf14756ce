// The default probe object run on crafted frames through BPF_PROG_TEST_RUN, its records read
// back from its rings (with libbpf's own readers, ring buffers and perf event arrays alike) and
// decoded with the sensor's own decoders.
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "bpf_object.hpp"
#include "capture/decode.hpp"
#include "common/ip_prefix.hpp"
#include "event_print.hpp"
#include "orvane_records.h"
#include "support/kernel.hpp"

namespace orvane::capture {
namespace {

using event::EbpfEvent;

using Bytes = std::vector<std::uint8_t>;

// What one frame looks like; the defaults make a TCP SYN to port 8080 from 192.168.2.1.
struct Frame {
  std::vector<std::uint16_t> vlan_tpids = {};  // outermost first
  std::uint16_t ethertype = 0x0800;
  std::uint8_t ihl = 5;  // header length in 4-byte words, as written in the header
  std::uint8_t proto = IPPROTO_TCP;
  std::uint16_t frag = 0;  // flags and fragment offset field
  std::uint8_t ttl = 57;
  std::uint32_t src = 0xC0A80201;  // 192.168.2.1
  std::uint16_t dst_port = 8080;
  std::uint8_t tcp_flags = 0x02;
  std::size_t payload = 16;    // bytes after the transport header
  int total_length = -1;       // the IPv4 total length field; -1: the bytes the packet has
  std::size_t cut = SIZE_MAX;  // keep only this many bytes
  std::size_t pad_to = 0;      // then append zeros up to this size, as a NIC pads short frames
};

void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}

Bytes ethernet(const std::vector<std::uint16_t>& vlan_tpids, std::uint16_t ethertype) {
  Bytes b = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2};  // destination, source
  for (std::uint16_t tpid : vlan_tpids) {
    put16(b, tpid);
    put16(b, 100);  // tag control: VLAN 100
  }
  put16(b, ethertype);
  return b;
}

// A TCP header (20 bytes) or UDP header (8 bytes) from port 40000, then its payload.
void put_transport(Bytes& b, std::uint8_t proto, std::uint16_t dst_port, std::uint8_t tcp_flags,
                   std::size_t payload) {
  put16(b, 40000);
  put16(b, dst_port);
  if (proto == IPPROTO_TCP) {
    put32(b, 1);  // sequence
    put32(b, 0);  // acknowledgement
    b.push_back(5 << 4);
    b.push_back(tcp_flags);
    put16(b, 1024);  // window
    put32(b, 0);     // checksum, urgent pointer
  } else {
    put16(b, static_cast<std::uint16_t>(8 + payload));
    put16(b, 0);
  }
  b.insert(b.end(), payload, 0xAA);
}

void cut_and_pad(Bytes& b, std::size_t cut, std::size_t pad_to) {
  if (b.size() > cut) b.resize(cut);
  if (b.size() < pad_to) b.resize(pad_to, 0);
}

Bytes build(const Frame& f) {
  Bytes b = ethernet(f.vlan_tpids, f.ethertype);

  const std::size_t l4_len = f.proto == IPPROTO_TCP ? 20 : 8;
  const std::size_t payload = f.payload;
  const std::size_t ip_len = f.ihl >= 5 ? f.ihl * 4u : 20u;
  b.push_back(static_cast<std::uint8_t>(0x40 | (f.ihl & 0x0F)));
  b.push_back(0);
  put16(b, static_cast<std::uint16_t>(f.total_length >= 0 ? f.total_length
                                                          : ip_len + l4_len + payload));
  put16(b, 0x1234);  // identification
  put16(b, f.frag);
  b.push_back(f.ttl);
  b.push_back(f.proto);
  put16(b, 0);  // the probe does not check the checksum
  put32(b, f.src);
  put32(b, 0xC6120001);                  // 198.18.0.1
  b.insert(b.end(), ip_len - 20, 0x01);  // options: no-operation
  put_transport(b, f.proto, f.dst_port, f.tcp_flags, payload);
  cut_and_pad(b, f.cut, f.pad_to);
  return b;
}

std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// The records one ring map delivered (a ring buffer, or a perf event array's ring on every CPU),
// raw as the ring held them.
struct Ring {
  std::vector<Bytes> records;
  std::uint64_t lost = 0;
  test::PerfBufferPtr perf;
  test::RingBufferPtr ring;

  bool open(int fd) {
    bpf_map_info info{};
    std::uint32_t length = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &length) != 0) return false;
    if (info.type == BPF_MAP_TYPE_RINGBUF) {
      ring.reset(ring_buffer__new(fd, on_ring_sample, this, nullptr));
      return static_cast<bool>(ring);
    }
    perf.reset(perf_buffer__new(fd, 2, on_sample, on_lost, this, nullptr));
    return static_cast<bool>(perf);
  }
  int consume() {
    return ring ? ring_buffer__consume(ring.get()) : perf_buffer__consume(perf.get());
  }

  static void on_sample(void* ctx, int, void* data, __u32 size) {
    auto* p = static_cast<const std::uint8_t*>(data);
    static_cast<Ring*>(ctx)->records.emplace_back(p, p + size);
  }
  static int on_ring_sample(void* ctx, void* data, std::size_t size) {
    on_sample(ctx, 0, data, static_cast<__u32>(size));
    return 0;
  }
  static void on_lost(void* ctx, int, __u64 count) { static_cast<Ring*>(ctx)->lost += count; }
};

// Run on each build of the default probe: with ring buffers (the default) and with perf event
// arrays.
class ProbeTest : public testing::TestWithParam<const char*> {
 protected:
  static constexpr std::uint16_t kMonitored[] = {8080, 53};

  void SetUp() override {
    ORVANE_REQUIRE_ROOT();
    obj_ = test::open_bpf_object(GetParam());
    ASSERT_TRUE(obj_) << "open " << GetParam() << ": " << std::strerror(errno);
    ASSERT_EQ(bpf_object__load(obj_.get()), 0);
    bpf_program* prog = bpf_object__find_program_by_name(obj_.get(), "orvane_xdp");
    ASSERT_NE(prog, nullptr);
    prog_fd_ = bpf_program__fd(prog);

    // Keys in host order and value 1, as the sensor writes them.
    const int ports_fd = bpf_object__find_map_fd_by_name(obj_.get(), "MONITORED_PORTS");
    ASSERT_GE(ports_fd, 0);
    for (std::uint16_t port : kMonitored) {
      const std::uint8_t one = 1;
      ASSERT_EQ(bpf_map_update_elem(ports_fd, &port, &one, BPF_ANY), 0);
    }

    counters_fd_ = bpf_object__find_map_fd_by_name(obj_.get(), "COUNTERS");
    ASSERT_GE(counters_fd_, 0);

    // A test run writes to the ring of whatever CPU it ran on: with perf event arrays, every
    // CPU's ring is opened.
    for (auto [ring, name] :
         {std::pair{&packets_, "EVENTS"}, std::pair{&security_, "SECURITY_EVENTS"},
          std::pair{&packets6_, "EVENTS6"}, std::pair{&security6_, "SECURITY_EVENTS6"}}) {
      const int fd = bpf_object__find_map_fd_by_name(obj_.get(), name);
      ASSERT_GE(fd, 0) << name;
      ASSERT_TRUE(ring->open(fd)) << name << ": " << std::strerror(errno);
    }
  }

  // Runs orvane_xdp once on `frame`; returns its verdict and leaves its records in the rings'
  // record lists.
  std::uint32_t run(const Bytes& frame) {
    for (Ring* ring : rings()) ring->records.clear();
    bpf_test_run_opts opts{};
    opts.sz = sizeof opts;
    opts.data_in = frame.data();
    opts.data_size_in = static_cast<__u32>(frame.size());
    opts.repeat = 1;
    before_ = monotonic_ns();
    const int err = bpf_prog_test_run_opts(prog_fd_, &opts);
    after_ = monotonic_ns();
    EXPECT_EQ(err, 0) << std::strerror(-err);
    for (Ring* ring : rings()) {
      EXPECT_GE(ring->consume(), 0);
      EXPECT_EQ(ring->lost, 0u);
    }
    return opts.retval;
  }

  std::array<Ring*, 4> rings() { return {&packets_, &security_, &packets6_, &security6_}; }

  // COUNTERS summed over CPUs, slot by slot.
  std::array<std::uint64_t, ORVANE_COUNTER_SLOTS> counters() {
    std::array<std::uint64_t, ORVANE_COUNTER_SLOTS> sums{};
    std::vector<std::uint64_t> per_cpu(static_cast<std::size_t>(libbpf_num_possible_cpus()));
    for (std::uint32_t slot = 0; slot < sums.size(); ++slot) {
      EXPECT_EQ(bpf_map_lookup_elem(counters_fd_, &slot, per_cpu.data()), 0);
      for (std::uint64_t v : per_cpu) sums[slot] += v;
    }
    return sums;
  }

  test::BpfObjectPtr obj_;
  int prog_fd_ = -1;
  int counters_fd_ = -1;
  Ring packets_;
  Ring security_;
  Ring packets6_;
  Ring security6_;
  std::uint64_t before_ = 0;
  std::uint64_t after_ = 0;
};

// Expected packet event, by the fields the frame decides.
struct WantPacket {
  std::uint16_t dst_port;
  const char* proto;
  std::uint8_t tcp_flags;
};

TEST_P(ProbeTest, FramesPassAndReportWhatTheyShould) {
  constexpr std::uint16_t kQinQ = 0x88A8, kDot1Q = 0x8100;
  constexpr std::uint8_t kUdp = IPPROTO_UDP;
  constexpr std::size_t kEth = 14;
  struct Case {
    const char* name;
    Frame frame;
    std::optional<WantPacket> packet;
    std::optional<std::uint32_t> security;
  };
  const Case cases[] = {
      // Monitored ports, both transports, with and without VLAN tags and IP options.
      {"tcp to a monitored port", {}, WantPacket{8080, "tcp", 0x02}, {}},
      {"udp to a monitored port", {.proto = kUdp, .dst_port = 53}, WantPacket{53, "udp", 0}, {}},
      {"tcp ack to a monitored port", {.tcp_flags = 0x10}, WantPacket{8080, "tcp", 0x10}, {}},
      {"one 802.1Q tag", {.vlan_tpids = {kDot1Q}}, WantPacket{8080, "tcp", 0x02}, {}},
      {"802.1ad outer and 802.1Q inner tag",
       {.vlan_tpids = {kQinQ, kDot1Q}, .proto = kUdp},
       WantPacket{8080, "udp", 0},
       {}},
      {"IPv4 options move the transport header", {.ihl = 7}, WantPacket{8080, "tcp", 0x02}, {}},
      {"first fragment, more to come", {.frag = 0x2000}, WantPacket{8080, "tcp", 0x02}, {}},
      {"don't-fragment bit is no offset", {.frag = 0x4000}, WantPacket{8080, "tcp", 0x02}, {}},

      // Nothing to report.
      {"tcp to an unmonitored port", {.dst_port = 8081}, {}, {}},
      {"udp to an unmonitored port", {.proto = kUdp, .dst_port = 54}, {}, {}},
      {"port bytes swapped from a monitored one", {.dst_port = 0x901F}, {}, {}},
      {"IPv6 frame", {.ethertype = 0x86DD}, {}, {}},
      {"ICMP", {.proto = 1}, {}, {}},

      // Truncated frames: no read past the end, nothing reported.
      {"Ethernet header only", {.cut = kEth}, {}, {}},
      {"VLAN tag cut", {.vlan_tpids = {kDot1Q}, .cut = kEth + 2}, {}, {}},
      {"IPv4 header cut", {.cut = kEth + 19}, {}, {}},
      {"TCP header cut", {.tcp_flags = 0, .cut = kEth + 20 + 19}, {}, {}},
      {"UDP header cut", {.proto = kUdp, .cut = kEth + 20 + 7}, {}, {}},

      // The packet ends at the IPv4 total length; what follows in the frame is padding (NICs
      // pad frames to 60 bytes), never a header.
      {"bare TCP-numbered IPv4 header, padded",
       {.total_length = 20, .cut = kEth + 20, .pad_to = 60},
       {},
       {}},
      {"8-byte TCP segment, padded", {.total_length = 28, .cut = kEth + 28, .pad_to = 60}, {}, {}},
      {"4-byte UDP datagram, padded",
       {.proto = kUdp, .dst_port = 53, .total_length = 24, .cut = kEth + 24, .pad_to = 60},
       {},
       {}},
      {"TCP SYN without payload, padded",
       {.payload = 0, .pad_to = 60},
       WantPacket{8080, "tcp", 0x02},
       {}},

      // Scan probes, to any port; the flag byte is reported as it was.
      {"NULL scan", {.dst_port = 8081, .tcp_flags = 0x00}, {}, ORVANE_SEC_TCP_NULL_SCAN},
      {"NULL scan with ECN bits",
       {.dst_port = 8081, .tcp_flags = 0xC0},
       {},
       ORVANE_SEC_TCP_NULL_SCAN},
      {"FIN scan", {.dst_port = 8081, .tcp_flags = 0x01}, {}, ORVANE_SEC_TCP_FIN_SCAN},
      {"XMAS scan", {.dst_port = 8081, .tcp_flags = 0x29}, {}, ORVANE_SEC_TCP_XMAS_SCAN},
      {"SYN+FIN", {.dst_port = 8081, .tcp_flags = 0x03}, {}, ORVANE_SEC_TCP_SYN_FIN},
      {"SYN+FIN+ACK", {.dst_port = 8081, .tcp_flags = 0x13}, {}, ORVANE_SEC_TCP_SYN_FIN},
      {"XMAS scan to a monitored port",
       {.tcp_flags = 0x29},
       WantPacket{8080, "tcp", 0x29},
       ORVANE_SEC_TCP_XMAS_SCAN},
      {"FIN+ACK closes a connection", {.dst_port = 8081, .tcp_flags = 0x11}, {}, {}},
      {"XMAS plus ACK", {.dst_port = 8081, .tcp_flags = 0x39}, {}, {}},
      {"UDP carries no flags", {.proto = kUdp, .dst_port = 8081, .tcp_flags = 0}, {}, {}},

      // Impossible headers.
      {"IPv4 header length 16", {.ihl = 4}, {}, ORVANE_SEC_IP_HEADER_TOO_SHORT},
      {"IPv4 header length 0", {.ihl = 0}, {}, ORVANE_SEC_IP_HEADER_TOO_SHORT},
      {"IPv4 header past the total length",
       {.ihl = 7, .total_length = 24},
       {},
       ORVANE_SEC_IP_HEADER_TOO_SHORT},
      {"IPv4 total length under 20", {.total_length = 16}, {}, ORVANE_SEC_IP_HEADER_TOO_SHORT},
      {"IPv4 options past the frame",
       {.ihl = 7, .cut = kEth + 27},
       {},
       ORVANE_SEC_IP_HEADER_TOO_SHORT},
      {"TCP fragment at offset 8", {.frag = 1}, {}, ORVANE_SEC_TCP_FRAGMENT_OVERLAP},
      {"TCP fragment at offset 16, more to come",
       {.frag = 0x2002},
       {},
       ORVANE_SEC_TCP_FRAGMENT_OVERLAP},
      // A later fragment's payload may look like a header to a monitored port: not a packet.
      {"TCP fragment at offset 24", {.frag = 3}, {}, {}},
      {"UDP fragment at offset 8", {.proto = kUdp, .frag = 1}, {}, {}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = build(c.frame);
    EXPECT_EQ(run(frame), static_cast<std::uint32_t>(XDP_PASS));
    EXPECT_EQ(packets6_.records.size() + security6_.records.size(), 0u);

    ASSERT_EQ(packets_.records.size(), c.packet ? 1u : 0u);
    if (c.packet) {
      Result<Decoded> decoded = decode_packet_record(packets_.records[0]);
      ASSERT_TRUE(decoded.ok());
      const EbpfEvent* got = &decoded->event;
      EXPECT_GE(got->ts, before_);
      EXPECT_LE(got->ts, after_);
      EbpfEvent want;
      want.ts = got->ts;
      want.src_ip = "192.168.2.1";
      want.dst_port = c.packet->dst_port;
      want.proto = c.packet->proto;
      want.tcp_flags = c.packet->tcp_flags;
      want.pkt_size = static_cast<std::uint32_t>(frame.size());
      want.ttl = 57;
      want.iface = "unknown";
      EXPECT_EQ(*got, want);
    }

    ASSERT_EQ(security_.records.size(), c.security ? 1u : 0u);
    if (c.security) {
      auto got = decode_security_record(security_.records[0]);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->event_type, *c.security);
      EXPECT_EQ(got->event.src_ip, "192.168.2.1");
      EXPECT_GE(got->event.ts, before_);
      EXPECT_LE(got->event.ts, after_);
    }
  }
}

// One IPv6 extension header of a crafted frame; its next-header field names what follows it.
struct Ext {
  std::uint8_t type;       // 0 hop-by-hop, 43 routing, 44 fragment, 60 destination options
  std::uint8_t units = 0;  // header length field: 8-byte units after the first 8
  std::uint16_t frag = 0;  // fragment header: offset (in bytes, a multiple of 8) and M flag
};

constexpr Ext kHopByHop{0}, kRouting{43}, kDestOpts{60};
constexpr std::uint16_t kMore = 0x0001;
constexpr Ext fragment(std::uint16_t field) { return {44, 0, field}; }

constexpr std::array<std::uint8_t, 16> kSrc6 = {0x20, 0x01, 0x00, 0x02, 0,    0,    0,    0,
                                                0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

// An IPv6 frame; the defaults make a TCP SYN to port 8080 from 2001:2::1122:3344:5566:7788.
struct Frame6 {
  std::vector<std::uint16_t> vlan_tpids = {};
  std::uint16_t ethertype = 0x86DD;
  std::uint8_t version = 6;
  std::vector<Ext> ext = {};  // in order, before the transport header
  std::uint8_t proto = IPPROTO_TCP;
  std::uint8_t hop_limit = 61;
  std::uint16_t dst_port = 8080;
  std::uint8_t tcp_flags = 0x02;
  std::size_t payload = 16;
  int payload_length = -1;  // the payload length field; -1: the bytes the packet has
  std::size_t cut = SIZE_MAX;
  std::size_t pad_to = 0;  // zeros up to this size: padding or trailer past the packet
  std::array<std::uint8_t, 16> src = kSrc6;
};

Bytes build6(const Frame6& f) {
  Bytes b = ethernet(f.vlan_tpids, f.ethertype);

  const std::size_t l4_len = f.proto == IPPROTO_TCP ? 20 : 8;
  std::size_t ext_len = 0;
  for (const Ext& e : f.ext) ext_len += 8u * (e.units + 1u);
  const std::size_t payload_length = ext_len + l4_len + f.payload;
  put32(b, (static_cast<std::uint32_t>(f.version) << 28) | 0x00012345);  // class 0, flow label
  put16(b, static_cast<std::uint16_t>(f.payload_length >= 0 ? f.payload_length : payload_length));
  b.push_back(f.ext.empty() ? f.proto : f.ext[0].type);
  b.push_back(f.hop_limit);
  b.insert(b.end(), f.src.begin(), f.src.end());
  const std::uint8_t dst[16] = {0x20, 0x01, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  b.insert(b.end(), dst, dst + 16);

  for (std::size_t i = 0; i < f.ext.size(); ++i) {
    const Ext& e = f.ext[i];
    b.push_back(i + 1 < f.ext.size() ? f.ext[i + 1].type : f.proto);
    if (e.type == 44) {
      b.push_back(0);
      put16(b, e.frag);
      put32(b, 0xCAFE0001);  // identification
    } else {
      b.push_back(e.units);
      // Options headers: one PadN option filling the rest; routing: type 0, no segment left.
      const std::size_t rest = 8u * (e.units + 1u) - 2;
      b.push_back(e.type == 43 ? 0 : 1);
      b.push_back(static_cast<std::uint8_t>(e.type == 43 ? 0 : rest - 2));
      b.insert(b.end(), rest - 2, 0);
    }
  }

  put_transport(b, f.proto, f.dst_port, f.tcp_flags, f.payload);
  cut_and_pad(b, f.cut, f.pad_to);
  return b;
}

TEST_P(ProbeTest, Ipv6FramesPassAndReportWhatTheyShould) {
  constexpr std::uint16_t kQinQ = 0x88A8, kDot1Q = 0x8100;
  constexpr std::uint8_t kUdp = IPPROTO_UDP;
  constexpr std::size_t kEth = 14, kIp6 = 40;
  constexpr std::size_t kMaxExt = 6;  // the probe's IPV6_MAX_EXT_HEADERS
  const std::vector<Ext> longest(kMaxExt, kDestOpts);
  std::vector<Ext> too_long = longest;
  too_long.push_back(kDestOpts);
  struct Case {
    const char* name;
    Frame6 frame;
    std::optional<WantPacket> packet;
    std::optional<std::uint32_t> security;
  };
  const Case cases[] = {
      {"tcp to a monitored port", {}, WantPacket{8080, "tcp", 0x02}, {}},
      {"udp to a monitored port", {.proto = kUdp, .dst_port = 53}, WantPacket{53, "udp", 0}, {}},
      {"one 802.1Q tag", {.vlan_tpids = {kDot1Q}}, WantPacket{8080, "tcp", 0x02}, {}},
      {"802.1ad outer and 802.1Q inner tag",
       {.vlan_tpids = {kQinQ, kDot1Q}, .proto = kUdp},
       WantPacket{8080, "udp", 0},
       {}},
      {"payload length past the frame",
       {.payload_length = 1000},
       WantPacket{8080, "tcp", 0x02},
       {}},

      // Extension headers move the transport header.
      {"hop-by-hop", {.ext = {kHopByHop}}, WantPacket{8080, "tcp", 0x02}, {}},
      {"routing", {.ext = {kRouting}}, WantPacket{8080, "tcp", 0x02}, {}},
      {"destination options of 24 bytes", {.ext = {{60, 2}}}, WantPacket{8080, "tcp", 0x02}, {}},
      {"atomic fragment", {.ext = {fragment(0)}}, WantPacket{8080, "tcp", 0x02}, {}},
      {"first fragment, more to come",
       {.ext = {fragment(kMore)}, .proto = kUdp, .dst_port = 53},
       WantPacket{53, "udp", 0},
       {}},
      {"every kind in order",
       {.ext = {kHopByHop, kDestOpts, kRouting, fragment(kMore), kDestOpts}},
       WantPacket{8080, "tcp", 0x02},
       {}},
      {"longest chain walked", {.ext = longest}, WantPacket{8080, "tcp", 0x02}, {}},

      // Nothing to report.
      {"tcp to an unmonitored port", {.dst_port = 8081}, {}, {}},
      {"udp to an unmonitored port", {.proto = kUdp, .dst_port = 54}, {}, {}},
      {"chain one header too long", {.ext = too_long}, {}, {}},
      {"ICMPv6", {.proto = 58}, {}, {}},
      {"authentication header ends the walk", {.ext = {{51, 1}}}, {}, {}},
      {"version 4 in an IPv6 frame", {.version = 4}, {}, {}},
      {"IPv6 header in an IPv4 frame", {.ethertype = 0x0800}, {}, {}},

      // Truncated frames: no read past the end, nothing reported.
      {"IPv6 header cut", {.tcp_flags = 0, .cut = kEth + kIp6 - 1}, {}, {}},
      {"hop-by-hop header cut", {.ext = {kHopByHop}, .cut = kEth + kIp6 + 7}, {}, {}},
      {"long options header cut before TCP",
       {.ext = {{60, 2}}, .tcp_flags = 0, .cut = kEth + kIp6 + 23},
       {},
       {}},
      {"TCP header cut", {.tcp_flags = 0, .cut = kEth + kIp6 + 19}, {}, {}},
      {"UDP header cut", {.proto = kUdp, .dst_port = 53, .cut = kEth + kIp6 + 7}, {}, {}},

      // The packet ends at the payload length; bytes past it (padding, trailers) are never a
      // header. Zeros read as a TCP header would be a NULL scan.
      {"bare IPv6 header numbered TCP, padded",
       {.tcp_flags = 0, .payload_length = 0, .cut = kEth + kIp6, .pad_to = 100},
       {},
       {}},
      {"19 bytes of TCP, padded", {.payload = 0, .payload_length = 19, .pad_to = 100}, {}, {}},
      {"4-byte UDP datagram, padded",
       {.proto = kUdp, .dst_port = 53, .payload_length = 4, .pad_to = 100},
       {},
       {}},
      {"hop-by-hop alone, padded",
       {.ext = {kHopByHop},
        .tcp_flags = 0,
        .payload_length = 8,
        .cut = kEth + kIp6 + 8,
        .pad_to = 100},
       {},
       {}},
      {"fragment header past the payload length",
       {.ext = {fragment(0)}, .payload_length = 4},
       {},
       {}},
      {"options header past the payload length", {.ext = {{60, 2}}, .payload_length = 16}, {}, {}},
      {"TCP SYN without payload, padded",
       {.payload = 0, .pad_to = 100},
       WantPacket{8080, "tcp", 0x02},
       {}},

      // Scan probes, to any port.
      {"NULL scan", {.dst_port = 8081, .tcp_flags = 0x00}, {}, ORVANE_SEC_TCP_NULL_SCAN},
      {"FIN scan", {.dst_port = 8081, .tcp_flags = 0x01}, {}, ORVANE_SEC_TCP_FIN_SCAN},
      {"XMAS scan", {.dst_port = 8081, .tcp_flags = 0x29}, {}, ORVANE_SEC_TCP_XMAS_SCAN},
      {"SYN+FIN+ACK", {.dst_port = 8081, .tcp_flags = 0x13}, {}, ORVANE_SEC_TCP_SYN_FIN},
      {"XMAS scan to a monitored port behind a tag and a header",
       {.vlan_tpids = {kDot1Q}, .ext = {kHopByHop}, .tcp_flags = 0x29},
       WantPacket{8080, "tcp", 0x29},
       ORVANE_SEC_TCP_XMAS_SCAN},
      {"FIN+ACK closes a connection", {.dst_port = 8081, .tcp_flags = 0x11}, {}, {}},

      // Fragments. A first fragment must hold the whole TCP header; later ones have no
      // header to read, even when their payload looks like one to a monitored port.
      {"first fragment with 8 bytes of TCP",
       {.ext = {fragment(kMore)}, .tcp_flags = 0x11, .payload_length = 16},
       {},
       ORVANE_SEC_TCP_FRAGMENT_OVERLAP},
      {"first fragment with 8 bytes of TCP, padded",
       {.ext = {fragment(kMore)}, .payload_length = 16, .cut = kEth + kIp6 + 16, .pad_to = 100},
       {},
       ORVANE_SEC_TCP_FRAGMENT_OVERLAP},
      {"first fragment ending at the fragment header",
       {.ext = {fragment(kMore)}, .payload_length = 8},
       {},
       ORVANE_SEC_TCP_FRAGMENT_OVERLAP},
      {"atomic fragment with 8 bytes of TCP",
       {.ext = {fragment(0)}, .tcp_flags = 0x11, .payload_length = 16},
       {},
       {}},
      {"first UDP fragment with 4 bytes of UDP",
       {.ext = {fragment(kMore)}, .proto = kUdp, .dst_port = 53, .payload_length = 12},
       {},
       {}},
      {"TCP fragment at offset 8", {.ext = {fragment(8 | kMore)}, .tcp_flags = 0}, {}, {}},
      {"last TCP fragment at offset 24", {.ext = {fragment(24)}}, {}, {}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = build6(c.frame);
    const auto counted_before = counters();
    EXPECT_EQ(run(frame), static_cast<std::uint32_t>(XDP_PASS));
    const auto counted_after = counters();
    EXPECT_EQ(packets_.records.size() + security_.records.size(), 0u);

    // IPv6 records count in the slots of their IPv4 kind, with nothing dropped.
    EXPECT_EQ(
        counted_after[ORVANE_COUNT_PACKET_EMITTED] - counted_before[ORVANE_COUNT_PACKET_EMITTED],
        packets6_.records.size());
    EXPECT_EQ(counted_after[ORVANE_COUNT_SECURITY_EMITTED] -
                  counted_before[ORVANE_COUNT_SECURITY_EMITTED],
              security6_.records.size());
    EXPECT_EQ(
        counted_after[ORVANE_COUNT_PACKET_DROPPED] + counted_after[ORVANE_COUNT_SECURITY_DROPPED],
        counted_before[ORVANE_COUNT_PACKET_DROPPED] +
            counted_before[ORVANE_COUNT_SECURITY_DROPPED]);

    ASSERT_EQ(packets6_.records.size(), c.packet ? 1u : 0u);
    if (c.packet) {
      // The ring pads a record to its 8-byte grid; the fields are read by the shared layout.
      ASSERT_GE(packets6_.records[0].size(), sizeof(orvane_packet6_record));
      orvane_packet6_record got{};
      std::memcpy(&got, packets6_.records[0].data(), sizeof got);
      // Copies: the packed fields cannot bind to the macros' references.
      const std::uint64_t ts = got.ts;
      EXPECT_GE(ts, before_);
      EXPECT_LE(ts, after_);
      EXPECT_TRUE(std::equal(kSrc6.begin(), kSrc6.end(), got.src_ip));
      EXPECT_EQ(std::uint16_t{got.dst_port}, c.packet->dst_port);
      EXPECT_EQ(std::uint8_t{got.proto}, std::string_view(c.packet->proto) == "tcp" ? 6 : 17);
      EXPECT_EQ(std::uint8_t{got.tcp_flags}, c.packet->tcp_flags);
      EXPECT_EQ(std::uint32_t{got.pkt_size}, frame.size());
      EXPECT_EQ(std::uint8_t{got.ttl}, 61);
    }

    ASSERT_EQ(security6_.records.size(), c.security ? 1u : 0u);
    if (c.security) {
      ASSERT_GE(security6_.records[0].size(), sizeof(orvane_security6_record));
      orvane_security6_record got{};
      std::memcpy(&got, security6_.records[0].data(), sizeof got);
      EXPECT_EQ(got.event_type, *c.security);
      EXPECT_TRUE(std::equal(kSrc6.begin(), kSrc6.end(), got.src_ip));
      EXPECT_EQ(got.pad, 0u);
      EXPECT_GE(got.ts, before_);
      EXPECT_LE(got.ts, after_);
      EXPECT_EQ(got.reserved, 0u);
    }
  }
}

// The limit per source and the bans, as the sensor programs them through LIMITS.
class SafeguardTest : public ProbeTest {
 protected:
  static constexpr std::uint64_t kSecond = 1'000'000'000;

  void SetUp() override {
    ProbeTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    for (auto [fd, name] :
         {std::pair{&limits_fd_, "LIMITS"}, std::pair{&buckets_fd_, "SOURCE_BUCKETS"},
          std::pair{&banned_fd_, "BANNED_SOURCES"}}) {
      *fd = bpf_object__find_map_fd_by_name(obj_.get(), name);
      ASSERT_GE(*fd, 0) << name;
    }
  }

  // What the sensor writes: one token every token_ns, a burst of `burst` (each for one source
  // network of prefix4 or prefix6 bits), the total budget's the same way, and the bans.
  struct Limits {
    std::uint64_t token_ns = 0;
    std::uint64_t burst = 0;
    bool bans = false;
    unsigned prefix4 = 32;
    unsigned prefix6 = 128;
    std::uint64_t total_token_ns = 0;
    std::uint64_t total_burst = 0;
  };
  void set_limits(const Limits& l) {
    orvane_limits value{};
    value.token_ns = l.token_ns;
    value.burst_ns = l.token_ns * l.burst;
    value.bans = l.bans ? 1u : 0u;
    const IpAddress ones4{.version = 4, .bytes = {0xff, 0xff, 0xff, 0xff}};
    IpAddress ones6{.version = 6, .bytes = {}};
    ones6.bytes.fill(0xff);
    std::memcpy(&value.mask4, network_of(ones4, l.prefix4).base.bytes.data(), 4);
    std::memcpy(value.mask6, network_of(ones6, l.prefix6).base.bytes.data(), 16);
    value.total_token_ns = l.total_token_ns;
    value.total_burst_ns = l.total_token_ns * l.total_burst;
    const std::uint32_t zero = 0;
    ASSERT_EQ(bpf_map_update_elem(limits_fd_, &zero, &value, BPF_ANY), 0);
  }

  static orvane_source v4(std::uint32_t host_order) {
    orvane_source key{};
    key.version = 4;
    const std::uint32_t be = htonl(host_order);
    std::memcpy(key.addr, &be, 4);
    return key;
  }
  static orvane_source v6() {
    orvane_source key{};
    key.version = 6;
    std::memcpy(key.addr, kSrc6.data(), 16);
    return key;
  }
  // A source network as the probe keys it.
  static orvane_source net(const std::string& text, unsigned length) {
    const IpPrefix n = network_of(*parse_ip(text), length);
    orvane_source key{};
    key.version = n.base.version;
    std::memcpy(key.addr, n.base.bytes.data(), 16);
    return key;
  }

  std::optional<orvane_bucket> bucket(const orvane_source& key) {
    orvane_bucket b{};
    if (bpf_map_lookup_elem(buckets_fd_, &key, &b) != 0) return std::nullopt;
    return b;
  }
  void ban(const orvane_source& key, std::uint64_t until) {
    ASSERT_EQ(bpf_map_update_elem(banned_fd_, &key, &until, BPF_ANY), 0);
  }
  bool banned(const orvane_source& key) {
    std::uint64_t until = 0;
    return bpf_map_lookup_elem(banned_fd_, &key, &until) == 0;
  }

  // Runs `frame` `times` times; what the rings got and the counters moved by, slot by slot.
  struct Outcome {
    std::uint32_t verdict = 0;
    std::size_t packets = 0, security = 0, packets6 = 0, security6 = 0;
    std::array<std::uint64_t, ORVANE_COUNTER_SLOTS> moved{};
  };
  Outcome send(const Bytes& frame, int times = 1) {
    Outcome o;
    const auto before = counters();
    for (int i = 0; i < times; ++i) {
      o.verdict = run(frame);
      o.packets += packets_.records.size();
      o.security += security_.records.size();
      o.packets6 += packets6_.records.size();
      o.security6 += security6_.records.size();
    }
    const auto after = counters();
    for (std::size_t i = 0; i < o.moved.size(); ++i) o.moved[i] = after[i] - before[i];
    return o;
  }

  int limits_fd_ = -1;
  int buckets_fd_ = -1;
  int banned_fd_ = -1;
};

TEST_P(SafeguardTest, LimitHoldsEachSourceToItsBurstAndCountsTheRest) {
  constexpr std::uint32_t kA = 0xC6120A01, kB = 0xC6120A02;  // 198.18.10.1, 198.18.10.2
  constexpr std::uint64_t kToken = kSecond;                  // 1 record a second
  set_limits({.token_ns = kToken, .burst = 3});

  // A burst of 3, then held back; each held-back record counted in the slot of its kind and in
  // the source's bucket. Every record the probe would have made is emitted or suppressed.
  const Outcome a = send(build({.src = kA}), 5);
  EXPECT_EQ(a.packets, 3u);
  EXPECT_EQ(a.moved[ORVANE_COUNT_PACKET_EMITTED], 3u);
  EXPECT_EQ(a.moved[ORVANE_COUNT_PACKET_SUPPRESSED], 2u);
  ASSERT_TRUE(bucket(v4(kA)));
  EXPECT_EQ(bucket(v4(kA))->suppressed, 2u);

  // Another source has a bucket of its own; so has an IPv6 source.
  const Outcome b = send(build({.src = kB}), 1);
  EXPECT_EQ(b.packets, 1u);
  EXPECT_EQ(b.moved[ORVANE_COUNT_PACKET_SUPPRESSED], 0u);
  const Outcome six = send(build6({}), 4);
  EXPECT_EQ(six.packets6, 3u);
  EXPECT_EQ(six.moved[ORVANE_COUNT_PACKET_EMITTED], 3u);
  EXPECT_EQ(six.moved[ORVANE_COUNT_PACKET_SUPPRESSED], 1u);
  ASSERT_TRUE(bucket(v6()));
  EXPECT_EQ(bucket(v6())->suppressed, 1u);

  // Security records share the source's bucket and have their own slot; to an unmonitored port
  // the scan is the only record.
  const Outcome scan = send(build({.src = kA, .dst_port = 8081, .tcp_flags = 0x29}), 1);
  EXPECT_EQ(scan.security, 0u);
  EXPECT_EQ(scan.moved[ORVANE_COUNT_SECURITY_SUPPRESSED], 1u);
  EXPECT_EQ(scan.moved[ORVANE_COUNT_PACKET_SUPPRESSED], 0u);
  EXPECT_EQ(bucket(v4(kA))->suppressed, 3u);

  // Refill: two seconds later (the bucket's clock moved back by two tokens) two records pass.
  orvane_bucket aged = *bucket(v4(kA));
  aged.tat -= 2 * kToken;
  const orvane_source a_key = v4(kA);
  ASSERT_EQ(bpf_map_update_elem(buckets_fd_, &a_key, &aged, BPF_EXIST), 0);
  const Outcome refilled = send(build({.src = kA}), 3);
  EXPECT_EQ(refilled.packets, 2u);
  EXPECT_EQ(refilled.moved[ORVANE_COUNT_PACKET_SUPPRESSED], 1u);

  // A source quiet for long gets its burst back, and no more than its burst.
  aged = *bucket(a_key);
  aged.tat -= 100 * kToken;
  ASSERT_EQ(bpf_map_update_elem(buckets_fd_, &a_key, &aged, BPF_EXIST), 0);
  const Outcome idle = send(build({.src = kA}), 5);
  EXPECT_EQ(idle.packets, 3u);
  EXPECT_EQ(idle.moved[ORVANE_COUNT_PACKET_SUPPRESSED], 2u);

  // The whole ledger, from the map: 18 packet records seen, every one emitted or suppressed.
  const auto total = counters();
  EXPECT_EQ(total[ORVANE_COUNT_PACKET_EMITTED] + total[ORVANE_COUNT_PACKET_SUPPRESSED] +
                total[ORVANE_COUNT_PACKET_DROPPED],
            18u);
  EXPECT_EQ(total[ORVANE_COUNT_BANNED_DROPPED], 0u);
}

TEST_P(SafeguardTest, LimitOffLeavesEverySourceAlone) {
  // All zero, as the sensor leaves LIMITS without --source-rate: no bucket is even made.
  const Outcome a = send(build({}), 50);
  EXPECT_EQ(a.packets, 50u);
  EXPECT_EQ(a.moved[ORVANE_COUNT_PACKET_SUPPRESSED], 0u);
  EXPECT_FALSE(bucket(v4(Frame{}.src)));
}

TEST_P(SafeguardTest, BanDropsWhatTheSourceWouldReportUntilItEnds) {
  constexpr std::uint32_t kA = 0xC6120A01, kB = 0xC6120A02;
  set_limits({.bans = true});
  ban(v4(kA), monotonic_ns() + 60 * kSecond);
  ban(v6(), monotonic_ns() + 60 * kSecond);
  struct Case {
    const char* name;
    Bytes frame;
    std::uint32_t verdict;
    std::size_t records;  // of every kind
    std::uint64_t dropped;
  };
  const Case cases[] = {
      {"banned, tcp to a monitored port", build({.src = kA}), XDP_DROP, 0, 1},
      {"banned, udp to a monitored port", build({.proto = IPPROTO_UDP, .src = kA, .dst_port = 53}),
       XDP_DROP, 0, 1},
      {"banned, scan to a monitored port: no security record either",
       build({.src = kA, .tcp_flags = 0x29}), XDP_DROP, 0, 1},
      {"banned IPv6 source", build6({}), XDP_DROP, 0, 1},
      {"banned, to an unmonitored port: not the sensor's to judge",
       build({.src = kA, .dst_port = 8081}), XDP_PASS, 0, 0},
      {"banned, scan to an unmonitored port: no security record, no request",
       build({.src = kA, .dst_port = 8081, .tcp_flags = 0x29}), XDP_DROP, 0, 1},
      {"another source", build({.src = kB}), XDP_PASS, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = send(c.frame);
    EXPECT_EQ(o.verdict, c.verdict);
    EXPECT_EQ(o.packets + o.security + o.packets6 + o.security6, c.records);
    EXPECT_EQ(o.moved[ORVANE_COUNT_BANNED_DROPPED], c.dropped);
    EXPECT_EQ(o.moved[ORVANE_COUNT_PACKET_EMITTED] + o.moved[ORVANE_COUNT_SECURITY_EMITTED],
              c.records);
  }

  // A ban whose time is up ends in the kernel: the packet passes and is reported, and the
  // element is gone.
  ban(v4(kA), monotonic_ns() - 1);
  const Outcome expired = send(build({.src = kA}));
  EXPECT_EQ(expired.verdict, static_cast<std::uint32_t>(XDP_PASS));
  EXPECT_EQ(expired.packets, 1u);
  EXPECT_FALSE(banned(v4(kA)));

  // Without --enforce-block the map is not even read.
  set_limits({});
  const Outcome off = send(build6({}));
  EXPECT_EQ(off.verdict, static_cast<std::uint32_t>(XDP_PASS));
  EXPECT_EQ(off.packets6, 1u);
  EXPECT_TRUE(banned(v6()));
}

// The limit and the bans count a source network, not an address: a source that rotates through
// the addresses of its /64 (or of an IPv4 /24 when asked) meets one bucket and one ban.
TEST_P(SafeguardTest, PrefixesMakeANetworkOneSource) {
  set_limits({.token_ns = kSecond, .burst = 3, .prefix4 = 24, .prefix6 = 64});
  std::size_t packets6 = 0, packets = 0;
  for (int i = 1; i <= 6; ++i) {
    // 2001:2::<i>:<i>: six addresses of one /64, and of 198.18.10.0/24.
    std::array<std::uint8_t, 16> src = kSrc6;
    src[13] = static_cast<std::uint8_t>(i);
    src[15] = static_cast<std::uint8_t>(i);
    packets6 += send(build6({.src = src})).packets6;
    packets += send(build({.src = 0xC6120A00u + static_cast<std::uint32_t>(i)})).packets;
  }
  EXPECT_EQ(packets6, 3u);
  EXPECT_EQ(packets, 3u);
  ASSERT_TRUE(bucket(net("2001:2::", 64)));
  EXPECT_EQ(bucket(net("2001:2::", 64))->suppressed, 3u);
  ASSERT_TRUE(bucket(net("198.18.10.0", 24)));
  EXPECT_EQ(bucket(net("198.18.10.0", 24))->suppressed, 3u);
  // Another /64 is another source.
  std::array<std::uint8_t, 16> other = kSrc6;
  other[7] = 1;
  EXPECT_EQ(send(build6({.src = other})).packets6, 1u);

  // A ban of the network drops every address in it.
  set_limits({.bans = true, .prefix4 = 24, .prefix6 = 64});
  ban(net("2001:2::", 64), monotonic_ns() + 60 * kSecond);
  std::array<std::uint8_t, 16> inside = kSrc6;
  inside[10] = 0xab;
  const Outcome dropped = send(build6({.src = inside}));
  EXPECT_EQ(dropped.verdict, static_cast<std::uint32_t>(XDP_DROP));
  EXPECT_EQ(dropped.moved[ORVANE_COUNT_BANNED_DROPPED], 1u);
  EXPECT_EQ(send(build6({.src = other})).packets6, 1u);
}

// The total budget: new sources may take it while half its burst is left, and get no bucket
// when it holds them back; known sources may take the rest; each kind has its own. Held-back
// records count in their kind's slot, and every record seen lands in exactly one slot.
TEST_P(SafeguardTest, TotalBudgetLetsKnownSourcesThroughFirst) {
  constexpr std::uint64_t kToken = 100 * kSecond;  // no token comes back during the test
  set_limits({.total_token_ns = kToken, .total_burst = 4});
  const auto src = [](int i) { return 0xC6130000u + static_cast<std::uint32_t>(i); };
  // Two new sources pass (half of the burst of 4), the third is held back without a bucket.
  EXPECT_EQ(send(build({.src = src(1)})).packets, 1u);
  EXPECT_EQ(send(build({.src = src(2)})).packets, 1u);
  const Outcome third = send(build({.src = src(3)}));
  EXPECT_EQ(third.packets, 0u);
  EXPECT_EQ(third.moved[ORVANE_COUNT_PACKET_OVER_TOTAL], 1u);
  EXPECT_FALSE(bucket(v4(src(3))));
  // A known source takes the other half, then it is held back too.
  const Outcome known = send(build({.src = src(1)}), 3);
  EXPECT_EQ(known.packets, 2u);
  EXPECT_EQ(known.moved[ORVANE_COUNT_PACKET_OVER_TOTAL], 1u);
  // Security records have a budget of their own: a scan to an unmonitored port passes.
  const Outcome scan = send(build({.src = src(3), .dst_port = 8081, .tcp_flags = 0x29}));
  EXPECT_EQ(scan.security, 1u);

  // With the limit per source on as well, a known source is held by its own bucket first and
  // spends nothing of the budget then.
  set_limits({.token_ns = kToken, .burst = 1, .total_token_ns = kToken, .total_burst = 100});
  const Outcome own = send(build({.src = src(9)}), 3);
  EXPECT_EQ(own.packets, 1u);
  EXPECT_EQ(own.moved[ORVANE_COUNT_PACKET_SUPPRESSED], 2u);
  EXPECT_EQ(own.moved[ORVANE_COUNT_PACKET_OVER_TOTAL], 0u);

  const auto c = counters();
  EXPECT_EQ(c[ORVANE_COUNT_PACKET_EMITTED] + c[ORVANE_COUNT_PACKET_DROPPED] +
                c[ORVANE_COUNT_PACKET_SUPPRESSED] + c[ORVANE_COUNT_PACKET_OVER_TOTAL],
            9u);
}

std::string ring_kind(const testing::TestParamInfo<const char*>& info) {
  return std::string_view(info.param) == ORVANE_FIXTURE_PERF_PROBE ? "perf_event_arrays"
                                                                   : "ring_buffers";
}

INSTANTIATE_TEST_SUITE_P(Rings, ProbeTest,
                         testing::Values(ORVANE_EBPF_OBJ_PATH, ORVANE_FIXTURE_PERF_PROBE),
                         ring_kind);
INSTANTIATE_TEST_SUITE_P(Rings, SafeguardTest, testing::Values(ORVANE_EBPF_OBJ_PATH), ring_kind);

}  // namespace
}  // namespace orvane::capture
