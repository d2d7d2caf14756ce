/*
 * Turns the type of a libbpf map or program into text, falling back to its number, as in "type
 * 99", when libbpf has no name for it.
 */
#include "capture/kinds.hpp"

#include <bpf/libbpf.h>
#include <fmt/format.h>

namespace orvane::capture {

std::string map_kind(const bpf_map* map) {
  const char* name = libbpf_bpf_map_type_str(bpf_map__type(map));
  return name ? name : fmt::format("type {}", static_cast<int>(bpf_map__type(map)));
}

std::string prog_kind(const bpf_program* prog) {
  const char* name = libbpf_bpf_prog_type_str(bpf_program__type(prog));
  return name ? name : fmt::format("type {}", static_cast<int>(bpf_program__type(prog)));
}

}  // namespace orvane::capture
