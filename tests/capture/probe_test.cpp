// The default probe object run on crafted frames through BPF_PROG_TEST_RUN, its records read
// back from the perf rings and decoded with the sensor's own decoders.
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <time.h>

#include <climits>
#include <cstring>
#include <optional>
#include <vector>

#include "bpf_object.hpp"
#include "capture/decode.hpp"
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

Bytes build(const Frame& f) {
  Bytes b = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2};  // destination, source
  for (std::uint16_t tpid : f.vlan_tpids) {
    put16(b, tpid);
    put16(b, 100);  // tag control: VLAN 100
  }
  put16(b, f.ethertype);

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

  put16(b, 40000);
  put16(b, f.dst_port);
  if (f.proto == IPPROTO_TCP) {
    put32(b, 1);  // sequence
    put32(b, 0);  // acknowledgement
    b.push_back(5 << 4);
    b.push_back(f.tcp_flags);
    put16(b, 1024);  // window
    put32(b, 0);     // checksum, urgent pointer
  } else {
    put16(b, static_cast<std::uint16_t>(l4_len + payload));
    put16(b, 0);
  }
  b.insert(b.end(), payload, 0xAA);
  if (b.size() > f.cut) b.resize(f.cut);
  if (b.size() < f.pad_to) b.resize(f.pad_to, 0);
  return b;
}

std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// The records one perf event array delivered, raw as the ring held them.
struct Ring {
  std::vector<Bytes> records;
  std::uint64_t lost = 0;
  test::PerfBufferPtr buffer;

  static void on_sample(void* ctx, int, void* data, __u32 size) {
    auto* p = static_cast<const std::uint8_t*>(data);
    static_cast<Ring*>(ctx)->records.emplace_back(p, p + size);
  }
  static void on_lost(void* ctx, int, __u64 count) { static_cast<Ring*>(ctx)->lost += count; }
};

class ProbeTest : public testing::Test {
 protected:
  static constexpr std::uint16_t kMonitored[] = {8080, 53};

  void SetUp() override {
    ORVANE_REQUIRE_ROOT();
    obj_ = test::open_bpf_object(ORVANE_EBPF_OBJ_PATH);
    ASSERT_TRUE(obj_) << "open " << ORVANE_EBPF_OBJ_PATH << ": " << std::strerror(errno);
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

    // A test run writes to the ring of whatever CPU it ran on: open every CPU's ring.
    for (auto [ring, name] :
         {std::pair{&packets_, "EVENTS"}, std::pair{&security_, "SECURITY_EVENTS"}}) {
      const int fd = bpf_object__find_map_fd_by_name(obj_.get(), name);
      ASSERT_GE(fd, 0) << name;
      ring->buffer.reset(perf_buffer__new(fd, 2, Ring::on_sample, Ring::on_lost, ring, nullptr));
      ASSERT_TRUE(ring->buffer) << name << ": " << std::strerror(errno);
    }
  }

  // Runs orvane_xdp once on `frame`; returns its verdict and leaves its records in the rings'
  // record lists.
  std::uint32_t run(const Bytes& frame) {
    packets_.records.clear();
    security_.records.clear();
    bpf_test_run_opts opts{};
    opts.sz = sizeof opts;
    opts.data_in = frame.data();
    opts.data_size_in = static_cast<__u32>(frame.size());
    opts.repeat = 1;
    before_ = monotonic_ns();
    const int err = bpf_prog_test_run_opts(prog_fd_, &opts);
    after_ = monotonic_ns();
    EXPECT_EQ(err, 0) << std::strerror(-err);
    EXPECT_GE(perf_buffer__consume(packets_.buffer.get()), 0);
    EXPECT_GE(perf_buffer__consume(security_.buffer.get()), 0);
    EXPECT_EQ(packets_.lost + security_.lost, 0u);
    return opts.retval;
  }

  test::BpfObjectPtr obj_;
  int prog_fd_ = -1;
  Ring packets_;
  Ring security_;
  std::uint64_t before_ = 0;
  std::uint64_t after_ = 0;
};

// Expected packet event, by the fields the frame decides.
struct WantPacket {
  std::uint16_t dst_port;
  const char* proto;
  std::uint8_t tcp_flags;
};

TEST_F(ProbeTest, FramesPassAndReportWhatTheyShould) {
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

    ASSERT_EQ(packets_.records.size(), c.packet ? 1u : 0u);
    if (c.packet) {
      Result<EbpfEvent> got = decode_packet_record(packets_.records[0]);
      ASSERT_TRUE(got.ok());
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
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->first, *c.security);
      EXPECT_EQ(got->second.src_ip, "192.168.2.1");
      EXPECT_GE(got->second.ts, before_);
      EXPECT_LE(got->second.ts, after_);
    }
  }
}

}  // namespace
}  // namespace orvane::capture
