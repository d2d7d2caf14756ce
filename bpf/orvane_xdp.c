// SPDX-License-Identifier: GPL-2.0
/* The sensor's default probe. One XDP program watches every frame of the interface, reports
 * TCP and UDP packets to monitored destination ports through EVENTS, and reports scan probes
 * and impossible IPv4 headers through SECURITY_EVENTS. It only observes: every frame passes.
 * Linux runs one XDP program per interface, so the security checks live here too. */
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/tcp.h>
#include <linux/udp.h>

/* The libbpf helpers need the kernel types above. */
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "orvane_records.h"

/* Destination ports to report, in host order; the sensor writes value 1 for each. Elements
 * are allocated as they are written; the kernel still builds one bucket per entry up front
 * (65536 took ~2 ms of start-up), so the room is small and the sensor enlarges it before
 * loading when more ports are configured. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(map_flags, BPF_F_NO_PREALLOC);
  __uint(max_entries, 256);
  __type(key, __u16);
  __type(value, __u8);
} MONITORED_PORTS SEC(".maps");

/* max_entries stays 0 so that libbpf sizes each array to the number of possible CPUs: the
 * sensor puts CPU n's ring at index n for every online CPU. */
struct {
  __uint(type, BPF_MAP_TYPE_PERF_EVENT_ARRAY);
  __uint(key_size, sizeof(__u32));
  __uint(value_size, sizeof(__u32));
} EVENTS SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_PERF_EVENT_ARRAY);
  __uint(key_size, sizeof(__u32));
  __uint(value_size, sizeof(__u32));
} SECURITY_EVENTS SEC(".maps");

/* Per-CPU tallies of what the probe emitted (enum orvane_counter), for measuring loss. */
struct {
  __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
  __uint(max_entries, ORVANE_COUNTER_SLOTS);
  __type(key, __u32);
  __type(value, __u64);
} COUNTERS SEC(".maps");

static __always_inline void count(__u32 slot) {
  __u64* value = bpf_map_lookup_elem(&COUNTERS, &slot);
  if (value) *value += 1; /* per-CPU slot: no other CPU writes it */
}

/* An 802.1Q or 802.1ad tag as it follows the Ethernet addresses (the kernel's own definition
 * is not part of the user-space headers). */
struct vlan_tag {
  __be16 tci;
  __be16 encap_proto;
};

#define MAX_VLAN_TAGS 2
#define IP_FRAG_OFFSET_MASK 0x1FFF /* fragment offset, in 8-byte units */

#define TCP_FIN 0x01
#define TCP_SYN 0x02
#define TCP_RST 0x04
#define TCP_PSH 0x08
#define TCP_ACK 0x10
#define TCP_URG 0x20
#define TCP_CLASSIC_FLAGS (TCP_FIN | TCP_SYN | TCP_RST | TCP_PSH | TCP_ACK | TCP_URG)
#define TCP_FLAGS_OFFSET 13 /* the flag byte inside the TCP header */

static __always_inline int is_vlan(__be16 proto) {
  return proto == bpf_htons(ETH_P_8021Q) || proto == bpf_htons(ETH_P_8021AD);
}

/* The scan probe a TCP flag byte stands for, or 0 for ordinary traffic. */
static __always_inline __u32 scan_kind(__u8 flags) {
  __u8 core = flags & TCP_CLASSIC_FLAGS;
  if ((core & (TCP_SYN | TCP_FIN)) == (TCP_SYN | TCP_FIN)) return ORVANE_SEC_TCP_SYN_FIN;
  if (core == 0) return ORVANE_SEC_TCP_NULL_SCAN;
  if (core == TCP_FIN) return ORVANE_SEC_TCP_FIN_SCAN;
  if (core == (TCP_FIN | TCP_PSH | TCP_URG)) return ORVANE_SEC_TCP_XMAS_SCAN;
  return 0;
}

static __always_inline void report_security(struct xdp_md* ctx, __u32 type, __u32 src_ip,
                                            __u64 now) {
  struct orvane_security_record rec = {
      .event_type = type,
      .src_ip = src_ip,
      .ts = now,
      .reserved = 0,
  };
  long rc = bpf_perf_event_output(ctx, &SECURITY_EVENTS, BPF_F_CURRENT_CPU, &rec, sizeof(rec));
  count(rc == 0 ? ORVANE_COUNT_SECURITY_EMITTED : ORVANE_COUNT_SECURITY_DROPPED);
}

SEC("xdp")
int orvane_xdp(struct xdp_md* ctx) {
  void* data = (void*)(long)ctx->data;
  void* data_end = (void*)(long)ctx->data_end;

  struct ethhdr* eth = data;
  if ((void*)(eth + 1) > data_end) return XDP_PASS;
  __be16 proto = eth->h_proto;
  void* cursor = eth + 1;

#pragma unroll
  for (int i = 0; i < MAX_VLAN_TAGS; i++) {
    if (!is_vlan(proto)) break;
    struct vlan_tag* tag = cursor;
    if ((void*)(tag + 1) > data_end) return XDP_PASS;
    proto = tag->encap_proto;
    cursor = tag + 1;
  }
  if (proto != bpf_htons(ETH_P_IP)) return XDP_PASS;

  struct iphdr* ip = cursor;
  if ((void*)(ip + 1) > data_end) return XDP_PASS;
  if (ip->version != 4) return XDP_PASS;

  __u32 src_ip = bpf_ntohl(ip->saddr);
  __u8 ip_proto = ip->protocol;
  __u8 ttl = ip->ttl;
  __u32 header_len = ip->ihl * 4;
  __u64 now = bpf_ktime_get_ns();

  if (header_len < sizeof(struct iphdr)) {
    report_security(ctx, ORVANE_SEC_IP_HEADER_TOO_SHORT, src_ip, now);
    return XDP_PASS;
  }

  /* The packet ends at the IPv4 total length or with the frame, whichever comes first: NICs pad
   * short frames to 60 bytes, and padding read as a header gives false ports and flags. */
  __u32 total_len = bpf_ntohs(ip->tot_len);
  if (header_len > total_len || (void*)ip + header_len > data_end) {
    report_security(ctx, ORVANE_SEC_IP_HEADER_TOO_SHORT, src_ip, now);
    return XDP_PASS;
  }
  __u32 l4_len = total_len - header_len;

  /* A later fragment carries payload where the transport header would be: no ports to read.
   * One that starts inside the TCP header can only be meant to rewrite it (flags, ports)
   * after a filter has judged the first fragment. */
  __u32 frag_offset = bpf_ntohs(ip->frag_off) & IP_FRAG_OFFSET_MASK;
  if (frag_offset != 0) {
    if (ip_proto == IPPROTO_TCP && frag_offset * 8 < sizeof(struct tcphdr))
      report_security(ctx, ORVANE_SEC_TCP_FRAGMENT_OVERLAP, src_ip, now);
    return XDP_PASS;
  }

  void* l4 = (void*)ip + header_len;
  __u16 dst_port;
  __u8 tcp_flags = 0;
  if (ip_proto == IPPROTO_TCP) {
    struct tcphdr* tcp = l4;
    if ((void*)(tcp + 1) > data_end || l4_len < sizeof(*tcp)) return XDP_PASS;
    tcp_flags = ((__u8*)tcp)[TCP_FLAGS_OFFSET];
    dst_port = bpf_ntohs(tcp->dest);
    __u32 kind = scan_kind(tcp_flags);
    if (kind != 0) report_security(ctx, kind, src_ip, now);
  } else if (ip_proto == IPPROTO_UDP) {
    struct udphdr* udp = l4;
    if ((void*)(udp + 1) > data_end || l4_len < sizeof(*udp)) return XDP_PASS;
    dst_port = bpf_ntohs(udp->dest);
  } else {
    return XDP_PASS;
  }

  if (!bpf_map_lookup_elem(&MONITORED_PORTS, &dst_port)) return XDP_PASS;

  struct orvane_packet_record rec = {
      .ts = now,
      .src_ip = src_ip,
      .dst_port = dst_port,
      .proto = ip_proto,
      .tcp_flags = tcp_flags,
      .pkt_size = (__u32)(data_end - data),
      .ttl = ttl,
  };
  long rc = bpf_perf_event_output(ctx, &EVENTS, BPF_F_CURRENT_CPU, &rec, sizeof(rec));
  count(rc == 0 ? ORVANE_COUNT_PACKET_EMITTED : ORVANE_COUNT_PACKET_DROPPED);
  return XDP_PASS;
}

/* bpf_perf_event_output is offered to GPL-compatible programs only. */
char LICENSE[] SEC("license") = "GPL";
