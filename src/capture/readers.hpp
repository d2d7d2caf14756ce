#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "capture/capture.hpp"
#include "capture/perf_ring.hpp"
#include "capture/tallies.hpp"

namespace orvane::capture {

// How a reader turns one record of its array into an event: decode_packet_record or
// decode_packet6_record, decode_security_record or decode_security6_record.
using PacketDecoder = Result<event::EbpfEvent> (*)(std::span<const std::uint8_t>);
using SecurityDecoder =
    std::optional<std::pair<std::uint32_t, event::EbpfEvent>> (*)(std::span<const std::uint8_t>);

// Reader task bodies, one per CPU ring; each returns only once its ring was told to end and
// has been emptied, releasing its sender.
// `tallies` counts what each read copied, what the kernel reported lost and the records that
// made no event.
asio::awaitable<void> run_security_reader(PerfRing ring, EventSender sender,
                                          std::shared_ptr<RingTallies> tallies,
                                          SecurityDecoder decode);
asio::awaitable<void> run_packet_reader(PerfRing ring, EventSender sender,
                                        std::shared_ptr<RingTallies> tallies, PacketDecoder decode);

// Opens one ring per online CPU of every perf array the probe has and starts a reader on each,
// on the setup's workers: SECURITY_EVENTS, SECURITY_EVENTS6, EVENTS (required), EVENTS6, in that
// order. Each reader decodes with its array's decoder, counts into the setup's tallies by kind,
// and holds a copy of its sender; `probe` keeps the means to end them.
Status start_all_readers(Probe& probe, const ReaderSetup& setup);

}  // namespace orvane::capture
