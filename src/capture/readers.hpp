#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "capture/bpf_ring.hpp"
#include "capture/capture.hpp"
#include "capture/decode.hpp"
#include "capture/perf_ring.hpp"
#include "capture/tallies.hpp"

namespace orvane::capture {

// How a reader tells a failed read.
enum class ReadErrorReport {
  warn_event,    // a Warn event "perf read error: ..."
  error_record,  // an Error record "read_events error on cpu: ..."
};

// What the readers of one kind of record do differently; everything else they share.
struct ReaderPolicy {
  Decoder decode;
  ReadErrorReport read_error;
  // How long to wait before reading again after a failed read; zero: at once.
  std::chrono::milliseconds pause_after_read_error{0};
  // Each event gets an Info line "[SIVREL_SECURITY_EVENT] src_ip=... event_type=..." before it is
  // sent.
  bool log_each_event = false;
};

// The policies of EVENTS and EVENTS6: a failed read is an error, and the next read waits a
// little; of SECURITY_EVENTS and SECURITY_EVENTS6: a failed read is a warning, and every event
// is logged.
inline constexpr ReaderPolicy kPacketReader{
    .decode = &decode_packet_record,
    .read_error = ReadErrorReport::error_record,
    .pause_after_read_error = std::chrono::milliseconds(50)};
inline constexpr ReaderPolicy kPacket6Reader{
    .decode = &decode_packet6_record,
    .read_error = ReadErrorReport::error_record,
    .pause_after_read_error = std::chrono::milliseconds(50)};
inline constexpr ReaderPolicy kSecurityReader{.decode = &decode_security_record,
                                              .read_error = ReadErrorReport::warn_event,
                                              .log_each_event = true};
inline constexpr ReaderPolicy kSecurity6Reader{.decode = &decode_security6_record,
                                               .read_error = ReadErrorReport::warn_event,
                                               .log_each_event = true};

// A reader task's body, one per ring (a perf array's CPU ring, or a ring buffer); returns only
// once its ring was told to end and has ended, releasing its sender. `tallies` counts what each
// read copied, what the kernel reported lost and the records that made no event.
template <typename Ring>
asio::awaitable<void> run_reader(Ring ring, EventSender sender,
                                 std::shared_ptr<RingKindTallies> tallies,
                                 const ReaderPolicy& policy);

// Opens the record rings the probe has and starts a reader on each, on the setup's workers: one
// per ring buffer, one per online CPU of a perf event array. SECURITY_EVENTS, SECURITY_EVENTS6,
// EVENTS (required), EVENTS6, in that order. Each reader decodes with its array's decoder, counts
// into the setup's tallies by kind, and holds a copy of its sender; `probe` keeps the means to end
// them.
Status start_all_readers(Probe& probe, const ReaderSetup& setup);

}  // namespace orvane::capture
