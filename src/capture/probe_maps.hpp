#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct bpf_map;
struct bpf_object;

// The probe's maps the sensor uses, each named once: a new map is one row of kProbeMaps, and
// the code that uses a map names its row, never its name.
namespace orvane::capture {

enum class MapId : std::uint8_t {
  events,
  security_events,
  events6,
  security_events6,
  counters,
  monitored_ports,
  limits,
  source_buckets,
  total_buckets,
  banned_sources,
};

// The kinds of map the sensor takes under a name.
enum class Shape : std::uint8_t {
  hash,          // a hash or an LRU hash
  array,         // an array
  percpu_array,  // a per-CPU array
  records,       // a ring buffer, or a perf event array (one ring per CPU)
};

// When start-up needs the map.
enum class Need : std::uint8_t {
  always,       // missing: start-up fails
  optional,     // missing: the sensor does without
  with_option,  // needed when an option asks for what it does
};

struct ProbeMap {
  MapId id;
  std::string_view name;
  Shape shape;
  std::uint32_t key_size;  // 0 for records: each kind has its own
  std::uint32_t value_size;
  Need need;
  bool kept;  // a hand-over keeps it for the next run
};

// Sizes are checked against bpf/orvane_records.h. Lines that list maps list them in this order.
inline constexpr std::array<ProbeMap, 10> kProbeMaps{{
    {MapId::events, "EVENTS", Shape::records, 0, 0, Need::always, true},
    {MapId::security_events, "SECURITY_EVENTS", Shape::records, 0, 0, Need::optional, true},
    {MapId::events6, "EVENTS6", Shape::records, 0, 0, Need::optional, true},
    {MapId::security_events6, "SECURITY_EVENTS6", Shape::records, 0, 0, Need::optional, true},
    {MapId::counters, "COUNTERS", Shape::percpu_array, 4, 8, Need::optional, true},
    {MapId::monitored_ports, "MONITORED_PORTS", Shape::hash, 2, 1, Need::always, true},
    {MapId::limits, "LIMITS", Shape::array, 4, 56, Need::with_option, true},
    {MapId::source_buckets, "SOURCE_BUCKETS", Shape::hash, 20, 16, Need::with_option, true},
    {MapId::total_buckets, "TOTAL_BUCKETS", Shape::array, 4, 8, Need::with_option, true},
    {MapId::banned_sources, "BANNED_SOURCES", Shape::hash, 20, 8, Need::with_option, true},
}};

static_assert(
    [] {
      for (std::size_t i = 0; i < kProbeMaps.size(); ++i) {
        if (static_cast<std::size_t>(kProbeMaps[i].id) != i) return false;
      }
      return true;
    }(),
    "the map table is in the order of MapId: a map's index is its id");

constexpr const ProbeMap& probe_map(MapId id) { return kProbeMaps[static_cast<std::size_t>(id)]; }
constexpr std::string_view map_name(MapId id) { return probe_map(id).name; }

// The object's map of that row; null when the object has none.
bpf_map* find_map(bpf_object* object, MapId id);

// Why `map` cannot serve as its row: a kind the sensor does not take for it, or other key or
// value sizes ("map kind hash is not array", "key size 4 does not match the expected 2");
// empty when it can. Records rows check the kind only.
std::string shape_mismatch(const bpf_map* map, const ProbeMap& row);

}  // namespace orvane::capture
