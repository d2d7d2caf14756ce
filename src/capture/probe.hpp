#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture/counter_map.hpp"
#include "capture/hand_over.hpp"
#include "capture/handles.hpp"
#include "capture/ring_wait.hpp"
#include "capture/run_ledger.hpp"
#include "capture/safeguards.hpp"
#include "common/error.hpp"
#include "common/named_fd.hpp"
#include "common/unique_fd.hpp"

struct bpf_program;

namespace orvane::capture {

// The loaded probe: its object(s), the links that hold its XDP programs on the interface, and
// the means to end its readers. Dropped in order: the links first, so the programs leave the
// interface while their maps still exist, then the objects.
class Probe {
 public:
  Probe() = default;
  Probe(Probe&&) noexcept = default;
  Probe& operator=(Probe&&) noexcept = default;

  // Takes the XDP programs off the interface and waits until no run of them is still going on
  // any CPU: once it returns, nothing new reaches the rings or the probe's tallies. Off the
  // interface even where another holder of a link (a service manager's store, a pin) would keep
  // it there.
  void detach();
  // Takes the XDP programs off the interface, keeping the program and the maps loaded: the
  // interface is no longer the one watched (renamed, moved away).
  void take_off();
  // Attaches orvane_xdp anew to the interface named `iface`, which came back: the kernel's
  // choice of mode first, then generic mode. What was attached before is taken off first.
  Status reattach(std::string_view iface);
  // Makes every reader end, releasing its sender: after taking what its ring still holds
  // (`drain`), or before its next read, leaving the rest in the ring (`now`).
  void end_readers(RingEnd how = RingEnd::drain) const {
    for (const auto& end : readers) end(how);
  }
  // Whether every XDP link is still attached to an interface (false when there are none).
  bool attached() const;

  // The probe's ring buffers, whose records outlive the process.
  std::vector<int> ring_fds() const;
  // Records waiting in them now, counted without taking them.
  std::uint64_t backlog() const;
  // What a hand-over keeps, by the names it is kept under: orvane_xdp's link, the kept maps the
  // probe has, and the ledger of the runs.
  std::vector<std::pair<std::string, int>> keepable() const;

  BpfObjectPtr object;    // orvane_xdp and every map
  BpfObjectPtr optional;  // xdp_sivrel_filter, sharing the first object's maps
  std::vector<UniqueFd> links;
  std::vector<RingWait::Ender> readers;
  std::shared_ptr<const CounterMap> counters;  // the probe's own tallies; null when it keeps none
  SafeguardMaps safeguards;                    // the maps of the limit and the bans that are on
  unsigned ifindex = 0;                        // of the interface the links were made on
  const bpf_program* program = nullptr;        // orvane_xdp, loaded
  bool skb_mode = false;                       // orvane_xdp's link is in generic (SKB) mode
  bool rings_survive = false;                  // every record ring is a ring buffer
  TakeOver taken_over;                         // from the run before
  std::vector<NamedFd> old_rings;              // rings handed back and replaced: read to the end
  std::optional<RunLedger> ledger;             // when handed back, or capture is handed over
};

}  // namespace orvane::capture
