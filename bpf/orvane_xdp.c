// SPDX-License-Identifier: GPL-2.0
/* The sensor's default probe. One XDP program watches every frame of the interface, reports
 * TCP and UDP packets to monitored destination ports through EVENTS (IPv4) and EVENTS6 (IPv6),
 * and reports scan probes and impossible headers through SECURITY_EVENTS and SECURITY_EVENTS6.
 * It only observes, and every frame passes, unless the sensor turns on its bans: then packets of
 * a banned source to monitored ports are dropped. Linux runs one XDP program per interface, so
 * the security checks live here too. */
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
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

/* The record rings. By default BPF ring buffers: one ring per map shared by every CPU, whose
 * records stay in the kernel while no process reads them, so that a sensor handing its
 * descriptors to the next one loses nothing across a restart. Each holds at least 10 s of its
 * records at 5,000 records/s: a record takes its size plus an 8-byte header, rounded up to 8
 * (32 bytes for the IPv4 records, 48 for the IPv6 ones), so 2 MiB (65,535 records) for the IPv4
 * rings and 4 MiB (87,381) for the IPv6 ones, 12 MiB of kernel memory in all. ORVANE_RING_KIB
 * builds every ring with that size instead.
 *
 * ORVANE_PROBE_PERF_RINGS builds them as perf event arrays instead, as probes were before:
 * one ring per CPU, which the kernel empties when the sensor's perf descriptors close. There
 * max_entries stays 0 so that libbpf sizes each array to the number of possible CPUs: the
 * sensor puts CPU n's ring at index n for every online CPU. */
#ifdef ORVANE_PROBE_PERF_RINGS
#define RECORD_RING(name, bytes)                 \
  struct {                                       \
    __uint(type, BPF_MAP_TYPE_PERF_EVENT_ARRAY); \
    __uint(key_size, sizeof(__u32));             \
    __uint(value_size, sizeof(__u32));           \
  } name SEC(".maps")
#else
#ifdef ORVANE_RING_KIB
#define RING4_BYTES (ORVANE_RING_KIB * 1024)
#define RING6_BYTES (ORVANE_RING_KIB * 1024)
#else
#define RING4_BYTES (2 * 1024 * 1024)
#define RING6_BYTES (4 * 1024 * 1024)
#endif
#define RECORD_RING(name, bytes)        \
  struct {                              \
    __uint(type, BPF_MAP_TYPE_RINGBUF); \
    __uint(max_entries, bytes);         \
  } name SEC(".maps")
#endif

RECORD_RING(EVENTS, RING4_BYTES);
RECORD_RING(SECURITY_EVENTS, RING4_BYTES);

/* Their IPv6 counterparts, with the wider records; a sensor that does not know them ignores
 * them. ORVANE_PROBE_IPV4_ONLY builds the probe without them and without its IPv6 code, as
 * probes were before IPv6: the tests start the sensor on such an object. */
#ifndef ORVANE_PROBE_IPV4_ONLY
RECORD_RING(EVENTS6, RING6_BYTES);
RECORD_RING(SECURITY_EVENTS6, RING6_BYTES);
#endif

/* Per-CPU tallies of what the probe emitted and what the kernel refused (enum orvane_counter):
 * the sensor's truth for both, since the kernel announces a full ring's losses late or never. */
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

/* What the sensor asks of the limit per source, the total budget and the bans (struct
 * orvane_limits, key 0). Left all zero, none of them runs. */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, 1);
  __type(key, __u32);
  __type(value, struct orvane_limits);
} LIMITS SEC(".maps");

/* One token bucket per source network that made a record lately. LRU: a flood of forged sources
 * evicts the quiet ones rather than filling the map; an evicted source starts again with a full
 * bucket. New sources get a bucket only through the total budget (when there is one), so a flood
 * cannot push known sources out faster than that budget admits new ones. */
struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 16384);
  __type(key, struct orvane_source);
  __type(value, struct orvane_bucket);
} SOURCE_BUCKETS SEC(".maps");

/* The budget of all sources together: one theoretical arrival time per kind of record. */
struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __uint(max_entries, ORVANE_KINDS);
  __type(key, __u32);
  __type(value, __u64);
} TOTAL_BUCKETS SEC(".maps");

/* Source networks the collector said to block, with the bpf_ktime_get_ns() time their ban ends.
 * Written by the sensor, which sizes it before loading. A plain hash, not an LRU: a ban in force
 * is never evicted to make room, so a flood of other verdicts cannot lift it; a full table
 * refuses the new ban instead. An expired ban is removed by the first packet that finds it, or
 * by the sensor when it needs the room. */
struct {
  __uint(type, BPF_MAP_TYPE_HASH);
  __uint(max_entries, 4096);
  __type(key, struct orvane_source);
  __type(value, __u64);
} BANNED_SOURCES SEC(".maps");

/* ORVANE_PROBE_NO_SAFEGUARDS leaves out the limits and the bans (their maps stay): the
 * benchmark's measure of what their checks cost. */
#ifdef ORVANE_PROBE_NO_SAFEGUARDS
#define SAFEGUARDS 0
#else
#define SAFEGUARDS 1
#endif

static __always_inline const struct orvane_limits* limits(void) {
  __u32 zero = 0;
  return bpf_map_lookup_elem(&LIMITS, &zero);
}

/* An 802.1Q or 802.1ad tag as it follows the Ethernet addresses (the kernel's own definition
 * is not part of the user-space headers). */
struct vlan_tag {
  __be16 tci;
  __be16 encap_proto;
};

/* The first 8 bytes of every IPv6 extension header the probe walks; a fragment header is
 * exactly these. */
struct ipv6_ext {
  __u8 nexthdr;
  __u8 hdrlen;     /* options and routing headers: 8-byte units after the first 8 */
  __be16 frag_off; /* fragment header: offset and flags */
  __be32 rest;
};

#define MAX_VLAN_TAGS 2
#define IP_FRAG_OFFSET_MASK 0x1FFF  /* fragment offset, in 8-byte units */
#define IP6_FRAG_OFFSET_MASK 0xFFF8 /* fragment offset, in 8-byte units shifted left by 3 */
#define IP6_FRAG_MORE 0x0001        /* M: more fragments follow */

/* Extension headers allowed before the transport header. RFC 8200's order puts at most five of
 * the walked kinds in one packet (hop-by-hop, destination options, routing, fragment,
 * destination options); one more tolerates a repeated header. The verifier's work grows
 * faster than the bound (8 doubles it), so it stays small. */
#define IPV6_MAX_EXT_HEADERS 6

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

#ifndef ORVANE_PROBE_IPV4_ONLY
static __always_inline int is_ipv6_ext(__u8 next) {
  return next == IPPROTO_HOPOPTS || next == IPPROTO_ROUTING || next == IPPROTO_DSTOPTS ||
         next == IPPROTO_FRAGMENT;
}
#endif

/* The scan probe a TCP flag byte stands for, or 0 for ordinary traffic. */
static __always_inline __u32 scan_kind(__u8 flags) {
  __u8 core = flags & TCP_CLASSIC_FLAGS;
  if ((core & (TCP_SYN | TCP_FIN)) == (TCP_SYN | TCP_FIN)) return ORVANE_SEC_TCP_SYN_FIN;
  if (core == 0) return ORVANE_SEC_TCP_NULL_SCAN;
  if (core == TCP_FIN) return ORVANE_SEC_TCP_FIN_SCAN;
  if (core == (TCP_FIN | TCP_PSH | TCP_URG)) return ORVANE_SEC_TCP_XMAS_SCAN;
  return 0;
}

/* One packet's network-layer facts, for the checks and records both IP versions share. */
struct l3_packet {
  void* l4;            /* the transport header */
  __u32 l4_len;        /* bytes the IP length fields give the packet from l4 on */
  __u8 proto;          /* transport protocol number */
  __u8 ttl;            /* IPv4 time-to-live or IPv6 hop limit */
  __u8 ipv6;           /* which source below is set, and which arrays get the records */
  __u8 first_fragment; /* IPv6 first fragment with more to come; IPv4 judges by offset */
  __u32 src_ip;        /* IPv4 source, host order */
  __u8 src_ip6[16];    /* IPv6 source, network order */
  __u64 now;
};

/* The packet's source network: its address with the bits past the prefix length cleared. */
static __always_inline void source_of(const struct l3_packet* p, const struct orvane_limits* lim,
                                      struct orvane_source* key) {
  __builtin_memset(key, 0, sizeof(*key));
#ifndef ORVANE_PROBE_IPV4_ONLY
  if (p->ipv6) {
    key->version = 6;
    __u32 words[4];
    __builtin_memcpy(words, p->src_ip6, sizeof(words));
#pragma unroll
    for (int i = 0; i < 4; i++) words[i] &= lim->mask6[i];
    __builtin_memcpy(key->addr, words, sizeof(words));
    return;
  }
#endif
  key->version = 4;
  __u32 be = bpf_htonl(p->src_ip) & lim->mask4;
  __builtin_memcpy(key->addr, &be, sizeof(be));
}

/* Takes one token from a GCRA bucket shared by every CPU, when one is left within `limit_ns` of
 * now. The time moves on by compare-and-swap, so two CPUs never spend the same token; after
 * losing the race four times running the record is held back, erring on the side of the
 * limit. */
static __always_inline int take(__u64* tat, __u64 now, __u64 token_ns, __u64 limit_ns) {
#pragma unroll
  for (int i = 0; i < 4; i++) {
    __u64 old = *tat;
    __u64 next = (old > now ? old : now) + token_ns;
    if (next - now > limit_ns) return 0;
    if (__sync_val_compare_and_swap(tat, old, next) == old) return 1;
  }
  return 0;
}

enum admission { ADMITTED, HELD_BY_SOURCE, HELD_BY_TOTAL };

/* A token of the kind's total budget. A new source may take one only while at least half of the
 * burst is left; a known source may take the rest: a flood of new (forged) sources then gets
 * what the known ones leave, and never their share. */
static __always_inline int take_total(__u32 kind, const struct orvane_limits* lim, __u64 now,
                                      int known) {
  __u64* tat = bpf_map_lookup_elem(&TOTAL_BUCKETS, &kind);
  if (!tat) return 1;
  __u64 limit = known ? lim->total_burst_ns : lim->total_burst_ns / 2;
  return take(tat, now, lim->total_token_ns, limit);
}

/* Whether one more record of `source` may go to the rings now; takes its tokens if so. The
 * source's own bucket comes first, so that a source over its limit does not spend the budget of
 * all; a source without a bucket gets one only when the total budget lets its first record
 * through. */
static __always_inline enum admission admit(const struct orvane_source* source, __u32 kind,
                                            const struct orvane_limits* lim, __u64 now) {
  struct orvane_bucket* b = bpf_map_lookup_elem(&SOURCE_BUCKETS, source);
  if (!b) {
    if (lim->total_token_ns && !take_total(kind, lim, now, 0)) return HELD_BY_TOTAL;
    /* A new source starts full, and this record takes its first token. */
    struct orvane_bucket fresh = {.tat = now + lim->token_ns, .suppressed = 0};
    bpf_map_update_elem(&SOURCE_BUCKETS, source, &fresh, BPF_NOEXIST);
    return ADMITTED; /* when another CPU made the bucket first, this record still took a token */
  }
  if (lim->token_ns && !take(&b->tat, now, lim->token_ns, lim->burst_ns)) {
    __sync_fetch_and_add(&b->suppressed, 1);
    return HELD_BY_SOURCE;
  }
  if (lim->total_token_ns && !take_total(kind, lim, now, 1)) return HELD_BY_TOTAL;
  return ADMITTED;
}

/* `emitted` is the kind's first slot: the slots of one kind follow each other (emitted, refused
 * by the ring); those of the limits come further on. */
static __always_inline void output(struct xdp_md* ctx, void* map, void* rec, __u64 size,
                                   const struct l3_packet* p, __u32 emitted) {
  const __u32 kind =
      emitted == ORVANE_COUNT_PACKET_EMITTED ? ORVANE_KIND_PACKET : ORVANE_KIND_SECURITY;
  const struct orvane_limits* lim = SAFEGUARDS ? limits() : 0;
  if (lim && (lim->token_ns || lim->total_token_ns)) {
    struct orvane_source source;
    source_of(p, lim, &source);
    enum admission a = admit(&source, kind, lim, p->now);
    if (a == HELD_BY_SOURCE) {
      count(kind == ORVANE_KIND_PACKET ? ORVANE_COUNT_PACKET_SUPPRESSED
                                       : ORVANE_COUNT_SECURITY_SUPPRESSED);
      return;
    }
    if (a == HELD_BY_TOTAL) {
      count(kind == ORVANE_KIND_PACKET ? ORVANE_COUNT_PACKET_OVER_TOTAL
                                       : ORVANE_COUNT_SECURITY_OVER_TOTAL);
      return;
    }
  }
#ifdef ORVANE_PROBE_PERF_RINGS
  long rc = bpf_perf_event_output(ctx, map, BPF_F_CURRENT_CPU, rec, size);
#else
  /* No flag: the kernel wakes the reader only when it has caught up, not per record. */
  (void)ctx;
  long rc = bpf_ringbuf_output(map, rec, size, 0);
#endif
  count(rc == 0 ? emitted : emitted + 1);
}

/* Whether the packet's source network is under a ban that has not ended; an ended one is
 * removed. */
static __always_inline int banned(const struct l3_packet* p, const struct orvane_limits* lim) {
  struct orvane_source key;
  source_of(p, lim, &key);
  __u64* until = bpf_map_lookup_elem(&BANNED_SOURCES, &key);
  if (!until) return 0;
  if (p->now < *until) return 1;
  bpf_map_delete_elem(&BANNED_SOURCES, &key);
  return 0;
}

static __always_inline void report_security(struct xdp_md* ctx, const struct l3_packet* p,
                                            __u32 type) {
#ifndef ORVANE_PROBE_IPV4_ONLY
  if (p->ipv6) {
    struct orvane_security6_record rec = {
        .event_type = type,
        .pad = 0,
        .ts = p->now,
        .reserved = 0,
    };
    __builtin_memcpy(rec.src_ip, p->src_ip6, sizeof(rec.src_ip));
    output(ctx, &SECURITY_EVENTS6, &rec, sizeof(rec), p, ORVANE_COUNT_SECURITY_EMITTED);
  } else
#endif
  {
    struct orvane_security_record rec = {
        .event_type = type,
        .src_ip = p->src_ip,
        .ts = p->now,
        .reserved = 0,
    };
    output(ctx, &SECURITY_EVENTS, &rec, sizeof(rec), p, ORVANE_COUNT_SECURITY_EMITTED);
  }
}

static __always_inline void report_packet(struct xdp_md* ctx, const struct l3_packet* p,
                                          __u16 dst_port, __u8 tcp_flags, __u32 pkt_size) {
#ifndef ORVANE_PROBE_IPV4_ONLY
  if (p->ipv6) {
    struct orvane_packet6_record rec = {
        .ts = p->now,
        .dst_port = dst_port,
        .proto = p->proto,
        .tcp_flags = tcp_flags,
        .pkt_size = pkt_size,
        .ttl = p->ttl,
    };
    __builtin_memcpy(rec.src_ip, p->src_ip6, sizeof(rec.src_ip));
    output(ctx, &EVENTS6, &rec, sizeof(rec), p, ORVANE_COUNT_PACKET_EMITTED);
  } else
#endif
  {
    struct orvane_packet_record rec = {
        .ts = p->now,
        .src_ip = p->src_ip,
        .dst_port = dst_port,
        .proto = p->proto,
        .tcp_flags = tcp_flags,
        .pkt_size = pkt_size,
        .ttl = p->ttl,
    };
    output(ctx, &EVENTS, &rec, sizeof(rec), p, ORVANE_COUNT_PACKET_EMITTED);
  }
}

/* Reads the IPv4 header at `cursor`. 0 when the packet has no transport header to look at;
 * impossible headers and fragments that overlap the TCP header are reported on the way. */
static __always_inline int parse_ipv4(struct xdp_md* ctx, void* cursor, void* data_end,
                                      struct l3_packet* p) {
  struct iphdr* ip = cursor;
  if ((void*)(ip + 1) > data_end) return 0;
  if (ip->version != 4) return 0;

  p->src_ip = bpf_ntohl(ip->saddr);
  p->proto = ip->protocol;
  p->ttl = ip->ttl;
  p->now = bpf_ktime_get_ns();
  __u32 header_len = ip->ihl * 4;

  if (header_len < sizeof(struct iphdr)) {
    report_security(ctx, p, ORVANE_SEC_IP_HEADER_TOO_SHORT);
    return 0;
  }

  /* The packet ends at the IPv4 total length or with the frame, whichever comes first: NICs pad
   * short frames to 60 bytes, and padding read as a header gives false ports and flags. */
  __u32 total_len = bpf_ntohs(ip->tot_len);
  if (header_len > total_len || (void*)ip + header_len > data_end) {
    report_security(ctx, p, ORVANE_SEC_IP_HEADER_TOO_SHORT);
    return 0;
  }

  /* A later fragment carries payload where the transport header would be: no ports to read.
   * One that starts inside the TCP header can only be meant to rewrite it (flags, ports)
   * after a filter has judged the first fragment. */
  __u32 frag_offset = bpf_ntohs(ip->frag_off) & IP_FRAG_OFFSET_MASK;
  if (frag_offset != 0) {
    if (p->proto == IPPROTO_TCP && frag_offset * 8 < sizeof(struct tcphdr))
      report_security(ctx, p, ORVANE_SEC_TCP_FRAGMENT_OVERLAP);
    return 0;
  }

  p->l4 = (void*)ip + header_len;
  p->l4_len = total_len - header_len;
  return 1;
}

#ifndef ORVANE_PROBE_IPV4_ONLY
/* Walks the IPv6 header at `cursor` and its extension headers to the transport header. 0 when
 * there is none to look at: another next header, a later fragment, a header cut by the frame
 * or the payload length, or a chain longer than IPV6_MAX_EXT_HEADERS. */
static __always_inline int parse_ipv6(void* cursor, void* data_end, struct l3_packet* p) {
  struct ipv6hdr* ip6 = cursor;
  if ((void*)(ip6 + 1) > data_end) return 0;
  if (ip6->version != 6) return 0;

  p->ipv6 = 1;
  __builtin_memcpy(p->src_ip6, &ip6->saddr, sizeof(p->src_ip6));
  p->ttl = ip6->hop_limit;
  p->now = bpf_ktime_get_ns();

  /* As with the IPv4 total length, the packet ends at the payload length or with the frame,
   * whichever comes first; every header is checked against both. */
  __u32 remaining = bpf_ntohs(ip6->payload_len);
  void* pos = ip6 + 1;
  __u8 next = ip6->nexthdr;

#pragma unroll
  for (int i = 0; i < IPV6_MAX_EXT_HEADERS; i++) {
    if (!is_ipv6_ext(next)) break;
    struct ipv6_ext* ext = pos;
    if ((void*)(ext + 1) > data_end || remaining < sizeof(*ext)) return 0;
    __u32 len = sizeof(*ext);
    if (next == IPPROTO_FRAGMENT) {
      __u16 frag = bpf_ntohs(ext->frag_off);
      /* A later fragment carries payload where the headers would be. */
      if (frag & IP6_FRAG_OFFSET_MASK) return 0;
      p->first_fragment |= frag & IP6_FRAG_MORE; /* no branch: half the verifier's work */
    } else {
      len = (ext->hdrlen + 1) * 8;
      if (remaining < len) return 0;
    }
    next = ext->nexthdr;
    pos += len;
    remaining -= len;
  }
  if (is_ipv6_ext(next)) return 0;

  p->proto = next;
  p->l4 = pos;
  p->l4_len = remaining;
  return 1;
}
#endif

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

  struct l3_packet p = {};
  if (proto == bpf_htons(ETH_P_IP)) {
    if (!parse_ipv4(ctx, cursor, data_end, &p)) return XDP_PASS;
#ifndef ORVANE_PROBE_IPV4_ONLY
  } else if (proto == bpf_htons(ETH_P_IPV6)) {
    if (!parse_ipv6(cursor, data_end, &p)) return XDP_PASS;
#endif
  } else {
    return XDP_PASS;
  }

  void* l4 = p.l4;
  __u16 dst_port;
  __u8 tcp_flags = 0;
  if (p.proto == IPPROTO_TCP) {
    struct tcphdr* tcp = l4;
    if ((void*)(tcp + 1) > data_end || p.l4_len < sizeof(*tcp)) {
      /* A first fragment must carry the whole TCP header (as RFC 7112 asks of IPv6); one that
       * does not leaves the flags and ports to a later fragment, past a filter's judgement. */
      if (p.first_fragment) report_security(ctx, &p, ORVANE_SEC_TCP_FRAGMENT_OVERLAP);
      return XDP_PASS;
    }
    tcp_flags = ((__u8*)tcp)[TCP_FLAGS_OFFSET];
    dst_port = bpf_ntohs(tcp->dest);
  } else if (p.proto == IPPROTO_UDP) {
    struct udphdr* udp = l4;
    if ((void*)(udp + 1) > data_end || p.l4_len < sizeof(*udp)) return XDP_PASS;
    dst_port = bpf_ntohs(udp->dest);
  } else {
    return XDP_PASS;
  }

  const int monitored = bpf_map_lookup_elem(&MONITORED_PORTS, &dst_port) != 0;
  const __u32 scan = p.proto == IPPROTO_TCP ? scan_kind(tcp_flags) : 0;
  /* A banned source loses every packet that would make a record (to the watched ports, or a scan
   * probe to any port) before it makes one: it costs neither the rings, nor the sensor, nor the
   * collector anything. The rest of its traffic is not the sensor's to judge. */
  if (SAFEGUARDS && (monitored || scan != 0)) {
    const struct orvane_limits* lim = limits();
    if (lim && lim->bans && banned(&p, lim)) {
      count(ORVANE_COUNT_BANNED_DROPPED);
      return XDP_DROP;
    }
  }
  if (scan != 0) report_security(ctx, &p, scan);
  if (!monitored) return XDP_PASS;
  report_packet(ctx, &p, dst_port, tcp_flags, (__u32)(data_end - data));
  return XDP_PASS;
}

/* bpf_ringbuf_output and bpf_perf_event_output are offered to GPL-compatible programs only. */
char LICENSE[] SEC("license") = "GPL";
