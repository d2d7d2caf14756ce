#pragma once

#include <ostream>

#include "event/ebpf_event.hpp"

namespace orvane::event {

// Readable failure output for event comparisons.
inline void PrintTo(const EbpfEvent& e, std::ostream* os) {
  *os << "{ts=" << e.ts << " src_ip=" << e.src_ip << " dst_port=" << e.dst_port
      << " proto=" << e.proto << " tcp_flags=" << unsigned{e.tcp_flags}
      << " pkt_size=" << e.pkt_size << " ttl=" << unsigned{e.ttl} << " iface=" << e.iface
      << " pid=" << (e.pid ? std::to_string(*e.pid) : "-") << " comm=" << e.comm.value_or("-")
      << " namespace=" << e.namespace_.value_or("-") << "}";
}

}  // namespace orvane::event
