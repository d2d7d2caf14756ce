#pragma once

#include <asio/awaitable.hpp>
#include <memory>

#include "capture/capture.hpp"
#include "capture/perf_ring.hpp"
#include "capture/tallies.hpp"

namespace orvane::capture {

// Reader task bodies, one per CPU ring; each returns only once its ring was told to end and
// has been emptied, releasing its sender.
// `tallies` counts what each read copied and what the kernel reported lost.
asio::awaitable<void> run_security_reader(PerfRing ring, EventSender sender,
                                          std::shared_ptr<RingTallies> tallies);
asio::awaitable<void> run_packet_reader(PerfRing ring, EventSender sender,
                                        std::shared_ptr<RingTallies> tallies);

}  // namespace orvane::capture
