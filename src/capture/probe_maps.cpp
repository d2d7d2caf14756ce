/*
 * Finds the probe's maps by table row and checks that a loaded map has the layout its row
 * promises. The check goes from kind to key size to value size and stops at the first difference,
 * returned as text. Table sizes are tied to the C types at build time, the loaded object's sizes
 * to the table at run time.
 */
#include "capture/probe_maps.hpp"

#include <bpf/libbpf.h>
#include <fmt/format.h>

#include "capture/kinds.hpp"
#include "orvane_records.h"

namespace orvane::capture {
namespace {

// A struct that changes size without its row stops the build here; otherwise the run-time check
// would compare maps with an outdated number.
static_assert(probe_map(MapId::monitored_ports).key_size == sizeof(__u16));
static_assert(probe_map(MapId::counters).value_size == sizeof(__u64));
static_assert(probe_map(MapId::limits).value_size == sizeof(struct orvane_limits));
static_assert(probe_map(MapId::source_buckets).key_size == sizeof(struct orvane_source));
static_assert(probe_map(MapId::source_buckets).value_size == sizeof(struct orvane_bucket));
static_assert(probe_map(MapId::banned_sources).key_size == sizeof(struct orvane_source));
static_assert(probe_map(MapId::total_buckets).value_size == sizeof(__u64));

std::string kind_mismatch(const bpf_map* map, Shape shape) {
  const auto type = bpf_map__type(map);
  switch (shape) {
    case Shape::hash:
      if (type == BPF_MAP_TYPE_HASH || type == BPF_MAP_TYPE_LRU_HASH) return {};
      return fmt::format("map kind {} is neither hash nor lru_hash", map_kind(map));
    case Shape::array:
      if (type == BPF_MAP_TYPE_ARRAY) return {};
      return fmt::format("map kind {} is not array", map_kind(map));
    case Shape::percpu_array:
      if (type == BPF_MAP_TYPE_PERCPU_ARRAY) return {};
      return fmt::format("map {} is of kind {}, not percpu_array", bpf_map__name(map),
                         map_kind(map));
    case Shape::records:
      break;
  }
  if (type == BPF_MAP_TYPE_RINGBUF || type == BPF_MAP_TYPE_PERF_EVENT_ARRAY) return {};
  return fmt::format("map {} is of kind {}, neither perf_event_array nor ringbuf",
                     bpf_map__name(map), map_kind(map));
}

}  // namespace

bpf_map* find_map(bpf_object* object, MapId id) {
  // libbpf needs a terminated string, which a string_view does not promise; the temporary lives
  // until the call returns.
  return bpf_object__find_map_by_name(object, std::string(map_name(id)).c_str());
}

std::string shape_mismatch(const bpf_map* map, const ProbeMap& row) {
  if (std::string why = kind_mismatch(map, row.shape); !why.empty()) return why;
  // Records rows hold 0 for both sizes, which a perf event array, with its 4-byte keys and values,
  // would not match.
  if (row.shape == Shape::records) return {};
  if (bpf_map__key_size(map) != row.key_size) {
    return fmt::format("key size {} does not match the expected {}", bpf_map__key_size(map),
                       row.key_size);
  }
  // A BANNED_SOURCES hash with 20-byte keys and 16-byte values gets this far and fails as 16
  // against 8.
  if (bpf_map__value_size(map) != row.value_size) {
    return fmt::format("value size {} does not match the expected {}", bpf_map__value_size(map),
                       row.value_size);
  }
  return {};
}

}  // namespace orvane::capture
