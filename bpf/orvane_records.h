/* Records the probe writes into its perf event arrays, shared by the kernel program and the
 * sensor's decoders so that the two sides cannot drift apart. Plain C, usable from C++.
 *
 * Every multi-byte field is in the host's byte order (little-endian on x86-64): the probe
 * converts addresses and ports from network order before writing them. */
#ifndef ORVANE_RECORDS_H
#define ORVANE_RECORDS_H

#include <linux/types.h>

#ifdef __cplusplus
#define ORVANE_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define ORVANE_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* One packet to a monitored destination port, written to EVENTS. Packed to 21 bytes: the
 * time-to-live is the optional last byte, and a reader accepts records from 20 bytes on. */
struct orvane_packet_record {
  __u64 ts;       /* bpf_ktime_get_ns(): monotonic nanoseconds since boot */
  __u32 src_ip;   /* IPv4 source address, host order */
  __u16 dst_port; /* TCP or UDP destination port, host order */
  __u8 proto;     /* IP protocol number: 6 TCP, 17 UDP */
  __u8 tcp_flags; /* TCP flag byte (FIN 0x01 ... CWR 0x80); 0 for UDP */
  __u32 pkt_size; /* length of the whole frame as XDP saw it, link-layer header included */
  __u8 ttl;       /* IPv4 time-to-live */
} __attribute__((packed));

/* Length below which a packet record is unreadable: everything up to the time-to-live. */
#define ORVANE_PACKET_RECORD_MIN_SIZE 20

/* One suspicious packet, written to SECURITY_EVENTS whatever its destination port. */
struct orvane_security_record {
  __u32 event_type; /* one of enum orvane_security_event */
  __u32 src_ip;     /* IPv4 source address, host order */
  __u64 ts;         /* bpf_ktime_get_ns(), as in the packet record */
  __u64 reserved;   /* zero; room for later detail without changing the size */
};

/* The IPv6 counterparts, written to EVENTS6 and SECURITY_EVENTS6: the same fields with the
 * 16-byte source address in network order (as on the wire, the order its text is read in)
 * where the IPv4 records have theirs. */
struct orvane_packet6_record {
  __u64 ts;
  __u8 src_ip[16]; /* IPv6 source address, network order */
  __u16 dst_port;
  __u8 proto;
  __u8 tcp_flags;
  __u32 pkt_size;
  __u8 ttl; /* hop limit */
} __attribute__((packed));

/* Length below which an IPv6 packet record is unreadable: everything up to the hop limit. */
#define ORVANE_PACKET6_RECORD_MIN_SIZE 32

struct orvane_security6_record {
  __u32 event_type;
  __u8 src_ip[16]; /* IPv6 source address, network order */
  __u32 pad;       /* zero: keeps ts on an 8-byte boundary */
  __u64 ts;
  __u64 reserved;
};

/* Event types of a security record. The numbers are part of the record format: never
 * renumber, only append. The four scan probes look at the six classic TCP flags (FIN, SYN,
 * RST, PSH, ACK, URG) and ignore the ECN bits, which scanners and stacks set freely. */
enum orvane_security_event {
  ORVANE_SEC_TCP_NULL_SCAN = 1,       /* none of the six flags set */
  ORVANE_SEC_TCP_FIN_SCAN = 2,        /* FIN alone */
  ORVANE_SEC_TCP_XMAS_SCAN = 3,       /* FIN, PSH and URG, nothing else */
  ORVANE_SEC_TCP_SYN_FIN = 4,         /* SYN and FIN together, whatever else is set */
  ORVANE_SEC_IP_HEADER_TOO_SHORT = 5, /* impossible IPv4 header length: under 5 words (20
                                         bytes), or past the total length or the frame */
  ORVANE_SEC_TCP_FRAGMENT_OVERLAP = 6 /* TCP fragment whose offset lands inside the 20-byte
                                         TCP header (offset 8 or 16 bytes) */
};

/* Slots of the probe's per-CPU counter array COUNTERS (__u64 each): records handed to a ring,
 * and records the kernel refused because the ring was full. Together they tell the delivered
 * count that a lossless pipeline must reach. The later slots are optional for a probe: records
 * a source's limit held back, packets of banned sources dropped, and records the budget of all
 * sources together held back. */
enum orvane_counter {
  ORVANE_COUNT_PACKET_EMITTED = 0,
  ORVANE_COUNT_PACKET_DROPPED = 1,
  ORVANE_COUNT_SECURITY_EMITTED = 2,
  ORVANE_COUNT_SECURITY_DROPPED = 3,
  ORVANE_COUNT_PACKET_SUPPRESSED = 4,
  ORVANE_COUNT_SECURITY_SUPPRESSED = 5,
  ORVANE_COUNT_BANNED_DROPPED = 6,
  ORVANE_COUNT_PACKET_OVER_TOTAL = 7,
  ORVANE_COUNT_SECURITY_OVER_TOTAL = 8,
  ORVANE_COUNTER_SLOTS = 9
};

/* The slots every probe with COUNTERS has; then those of the limit per source and the bans;
 * then those of the total budget. */
#define ORVANE_BASIC_COUNTER_SLOTS 4
#define ORVANE_LIMIT_COUNTER_SLOTS 7

/* A source network, the key of SOURCE_BUCKETS and BANNED_SOURCES: the source address with the
 * bits past the prefix length of LIMITS cleared. IPv4 takes the first 4 bytes of `addr`, the
 * rest zero; both in network order, as in the packet. */
struct orvane_source {
  __u32 version; /* 4 or 6 */
  __u8 addr[16];
};

/* The single element (key 0) of LIMITS, written by the sensor at start-up. All zero: no limit,
 * no bans, no total budget, and the probe behaves as one without these maps. */
struct orvane_limits {
  __u64 token_ns;       /* time one record's token takes to come back; 0: no limit per source */
  __u64 burst_ns;       /* token_ns times the burst: how far ahead of now a bucket may run */
  __u32 bans;           /* 1: drop what banned sources would make a record of */
  __u32 mask4;          /* IPv4 prefix mask of a source, network order */
  __u32 mask6[4];       /* IPv6 prefix mask of a source, network order */
  __u64 total_token_ns; /* the same as token_ns for all sources together, per kind; 0: none */
  __u64 total_burst_ns;
};

/* One source's bucket in SOURCE_BUCKETS, kept as the time at which it would hold no token
 * (GCRA's theoretical arrival time): a record passes while that time stays within burst_ns of
 * now, and moves it on by token_ns. */
struct orvane_bucket {
  __u64 tat;        /* bpf_ktime_get_ns() clock */
  __u64 suppressed; /* records held back, since the bucket was made */
};

/* Keys of TOTAL_BUCKETS, an array of one theoretical arrival time (__u64) per kind of record. */
enum orvane_record_kind { ORVANE_KIND_PACKET = 0, ORVANE_KIND_SECURITY = 1, ORVANE_KINDS = 2 };

ORVANE_STATIC_ASSERT(sizeof(struct orvane_packet_record) == 21, "packet record is 21 bytes");
ORVANE_STATIC_ASSERT(__builtin_offsetof(struct orvane_packet_record, ts) == 0, "ts at 0");
ORVANE_STATIC_ASSERT(__builtin_offsetof(struct orvane_packet_record, src_ip) == 8, "src_ip at 8");
ORVANE_STATIC_ASSERT(__builtin_offsetof(struct orvane_packet_record, dst_port) == 12,
                     "dst_port at 12");
ORVANE_STATIC_ASSERT(__builtin_offsetof(struct orvane_packet_record, proto) == 14, "proto at 14");
ORVANE_STATIC_ASSERT(__builtin_offsetof(struct orvane_packet_record, tcp_flags) == 15,
                     "tcp_flags at 15");
ORVANE_STATIC_ASSERT(__builtin_offsetof(struct orvane_packet_record, pkt_size) == 16,
                     "pkt_size at 16");
ORVANE_STATIC_ASSERT(__builtin_offsetof(struct orvane_packet_record, ttl) ==
                         ORVANE_PACKET_RECORD_MIN_SIZE,
                     "ttl follows the mandatory part");

ORVANE_STATIC_ASSERT(sizeof(struct orvane_security_record) == 24, "security record is 24 bytes");
ORVANE_STATIC_ASSERT(__builtin_offsetof(struct orvane_security_record, event_type) == 0,
                     "event_type at 0");
ORVANE_STATIC_ASSERT(__builtin_offsetof(struct orvane_security_record, src_ip) == 4, "src_ip at 4");
ORVANE_STATIC_ASSERT(__builtin_offsetof(struct orvane_security_record, ts) == 8, "ts at 8");
ORVANE_STATIC_ASSERT(__builtin_offsetof(struct orvane_security_record, reserved) == 16,
                     "reserved at 16");

ORVANE_STATIC_ASSERT(sizeof(struct orvane_packet6_record) == 33, "IPv6 packet record is 33 bytes");
ORVANE_STATIC_ASSERT(__builtin_offsetof(struct orvane_packet6_record, ts) == 0, "ts at 0");
ORVANE_STATIC_ASSERT(__builtin_offsetof(struct orvane_packet6_record, src_ip) == 8, "src_ip at 8");
ORVANE_STATIC_ASSERT(__builtin_offsetof(struct orvane_packet6_record, dst_port) == 24,
                     "dst_port at 24");
ORVANE_STATIC_ASSERT(__builtin_offsetof(struct orvane_packet6_record, proto) == 26, "proto at 26");
ORVANE_STATIC_ASSERT(__builtin_offsetof(struct orvane_packet6_record, tcp_flags) == 27,
                     "tcp_flags at 27");
ORVANE_STATIC_ASSERT(__builtin_offsetof(struct orvane_packet6_record, pkt_size) == 28,
                     "pkt_size at 28");
ORVANE_STATIC_ASSERT(__builtin_offsetof(struct orvane_packet6_record, ttl) ==
                         ORVANE_PACKET6_RECORD_MIN_SIZE,
                     "ttl follows the mandatory part");

ORVANE_STATIC_ASSERT(sizeof(struct orvane_security6_record) == 40,
                     "IPv6 security record is 40 bytes");
ORVANE_STATIC_ASSERT(__builtin_offsetof(struct orvane_security6_record, event_type) == 0,
                     "event_type at 0");
ORVANE_STATIC_ASSERT(__builtin_offsetof(struct orvane_security6_record, src_ip) == 4,
                     "src_ip at 4");
ORVANE_STATIC_ASSERT(__builtin_offsetof(struct orvane_security6_record, pad) == 20, "pad at 20");
ORVANE_STATIC_ASSERT(__builtin_offsetof(struct orvane_security6_record, ts) == 24, "ts at 24");
ORVANE_STATIC_ASSERT(__builtin_offsetof(struct orvane_security6_record, reserved) == 32,
                     "reserved at 32");

ORVANE_STATIC_ASSERT(sizeof(struct orvane_source) == 20, "source key is 20 bytes");
ORVANE_STATIC_ASSERT(__builtin_offsetof(struct orvane_source, addr) == 4, "addr at 4");
ORVANE_STATIC_ASSERT(sizeof(struct orvane_limits) == 56, "limits are 56 bytes");
ORVANE_STATIC_ASSERT(__builtin_offsetof(struct orvane_limits, bans) == 16, "bans at 16");
ORVANE_STATIC_ASSERT(__builtin_offsetof(struct orvane_limits, mask4) == 20, "mask4 at 20");
ORVANE_STATIC_ASSERT(__builtin_offsetof(struct orvane_limits, mask6) == 24, "mask6 at 24");
ORVANE_STATIC_ASSERT(__builtin_offsetof(struct orvane_limits, total_token_ns) == 40,
                     "total_token_ns at 40");
ORVANE_STATIC_ASSERT(__builtin_offsetof(struct orvane_limits, total_burst_ns) == 48,
                     "total_burst_ns at 48");
ORVANE_STATIC_ASSERT(sizeof(struct orvane_bucket) == 16, "bucket is 16 bytes");

#endif /* ORVANE_RECORDS_H */
