#pragma once

#include <asio/awaitable.hpp>

#include "capture/capture.hpp"
#include "capture/perf_ring.hpp"

namespace orvane::capture {

// Reader task bodies, one per CPU ring; neither ever returns.
asio::awaitable<void> run_security_reader(PerfRing ring, EventSender sender);
asio::awaitable<void> run_packet_reader(PerfRing ring, EventSender sender);

}  // namespace orvane::capture
