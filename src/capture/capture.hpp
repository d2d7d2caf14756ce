#pragma once

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "capture/decode.hpp"
#include "capture/probe.hpp"
#include "capture/tallies.hpp"
#include "common/channel.hpp"
#include "common/error.hpp"
#include "event/ebpf_event.hpp"

// Everything the sensor does with the kernel: the probe object, its XDP attachments, the port
// map and the per-CPU readers.
namespace orvane::capture {

using EventSender = channel::Sender<event::EbpfEvent>;

// Loads the probe object at `path` into `probe`, attaches its XDP programs to `iface`, writes
// `ports` into the port map and starts one reader per online CPU and perf array on `workers`. Never
// waits. On failure `probe` holds what was made before it; its owner drops it when the process
// ends. The readers count what they read and what the kernel lost into `tallies`. The
// `safeguards` that are on are programmed before anything is attached.
Status load_and_run(const asio::any_io_executor& workers, const std::string& path,
                    std::string_view iface, std::span<const std::uint16_t> ports,
                    EventSender sender, std::shared_ptr<CaptureTallies> tallies, Probe& probe,
                    const Safeguards& safeguards = {});

}  // namespace orvane::capture
