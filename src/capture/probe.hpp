#pragma once

#include <memory>
#include <vector>

#include "capture/counter_map.hpp"
#include "capture/handles.hpp"
#include "capture/perf_ring.hpp"
#include "capture/safeguards.hpp"
#include "common/unique_fd.hpp"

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
  // any CPU: once it returns, nothing new reaches the rings or the probe's tallies.
  void detach();
  // Makes every reader take what its ring still holds and then end, releasing its sender.
  void end_readers() const {
    for (const auto& end : readers) end();
  }
  // Whether every XDP link is still attached to an interface (false when there are none).
  bool attached() const;

  BpfObjectPtr object;    // orvane_xdp and every map
  BpfObjectPtr optional;  // xdp_sivrel_filter, sharing the first object's maps
  std::vector<UniqueFd> links;
  std::vector<PerfRing::Ender> readers;
  std::shared_ptr<const CounterMap> counters;  // the probe's own tallies; null when it keeps none
  SafeguardMaps safeguards;                    // the maps of the limit and the bans that are on
  unsigned ifindex = 0;                        // of the interface the links were made on
};

}  // namespace orvane::capture
