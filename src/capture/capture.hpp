#pragma once

#include <asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "capture/decode.hpp"
#include "capture/probe.hpp"
#include "capture/safeguards.hpp"
#include "capture/tallies.hpp"
#include "common/channel.hpp"
#include "common/error.hpp"
#include "common/named_fd.hpp"
#include "event/ebpf_event.hpp"

// Everything the sensor does with the kernel: the probe object, its XDP attachments, the port
// map and the per-CPU readers.
namespace orvane::capture {

using EventSender = channel::Sender<event::EbpfEvent>;

// Where the readers run, where they send their events and what they count into: what the reads
// and the kernel's lost-record notices add up to, and the records that made no event.
struct ReaderSetup {
  asio::any_io_executor workers;
  EventSender sender;
  std::shared_ptr<RingTallies> tallies;
};

// Everything capture is started with.
struct CaptureSetup {
  std::string probe_path;
  std::string iface;                     // where the XDP programs attach
  std::span<const std::uint16_t> ports;  // written into the port map
  Safeguards safeguards;                 // programmed before anything is attached
  ReaderSetup readers;
  std::uint64_t ring_bytes = 0;  // each ring buffer's size; 0: as the object declares it
  // What the run before kept (its link, maps and ledger): taken over, its rings read first.
  std::vector<NamedFd> handed_back = {};
  // This run hands capture over to the next: a ledger of the runs is kept.
  bool hand_over = false;
};

// Loads the probe object at `setup.probe_path` into `probe`, attaches its XDP programs, writes
// the ports and starts the readers of its record rings. What the run before handed back is
// taken over: the maps the object declares alike are reused, orvane_xdp goes on the link handed
// back, and replaced rings are read to the end. Never waits. On failure `probe`
// holds what was made before it; its owner drops it when the process ends. The setup's sender
// is released on return: from then on the readers hold the only senders.
Status load_and_run(CaptureSetup setup, Probe& probe);

}  // namespace orvane::capture
