#pragma once

#include <optional>

#include "capture/tallies.hpp"
#include "common/error.hpp"
#include "common/unique_fd.hpp"

struct bpf_object;

namespace orvane::capture {

// The probe's own tallies, the optional per-CPU array COUNTERS (slots: packet records emitted,
// packet records refused, security records emitted, security records refused; IPv6 records
// count with their IPv4 kind). Read on demand, from any thread: a lookup per read, nothing on
// the event path.
class CounterMap {
 public:
  // The loaded object's COUNTERS; nothing when it has none. A map of another kind or shape is
  // an error.
  static Result<std::optional<CounterMap>> find(bpf_object* object);

  // Summed over the CPUs; nothing when the kernel refuses the lookup.
  std::optional<ProbeCounts> read() const;

 private:
  CounterMap(UniqueFd fd, int cpus) : fd_(std::move(fd)), cpus_(cpus) {}

  UniqueFd fd_;  // a descriptor of its own: the map outlives the object that made it
  int cpus_;
};

}  // namespace orvane::capture
