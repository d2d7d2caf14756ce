#pragma once

#include <cstdint>

#include "event/ebpf_event.hpp"

namespace orvane::test {

// An event told apart from the others by its timestamp alone.
inline event::EbpfEvent event_with_id(std::uint64_t id) {
  event::EbpfEvent e;
  e.ts = id;
  return e;
}

}  // namespace orvane::test
