#pragma once

#include <string>

struct bpf_map;
struct bpf_program;

namespace orvane::capture {

// The kind of a probe's map or program as libbpf names it ("hash", "perf_event_array", "xdp"),
// for the reports that say a probe's map or program is not of the kind the sensor needs.
std::string map_kind(const bpf_map* map);
std::string prog_kind(const bpf_program* prog);

}  // namespace orvane::capture
