#include "capture/safeguards.hpp"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>
#include <limits>

#include "capture/counter_map.hpp"
#include "capture/kinds.hpp"
#include "capture/libbpf_log.hpp"
#include "orvane_records.h"

namespace orvane::capture {
namespace {

constexpr std::uint64_t kSecond = 1'000'000'000;
// Far beyond any ban or burst, and far from wrapping when added to the kernel's clock.
constexpr std::uint64_t kFarAhead = std::uint64_t{1} << 62;

struct Shape {
  const char* name;
  bool hash;  // a hash or LRU hash; otherwise an array
  std::uint32_t key_size;
  std::uint32_t value_size;
};

// Why `map` cannot serve as `shape`; empty when it can.
std::string mismatch(const bpf_map* map, const Shape& shape) {
  const auto type = bpf_map__type(map);
  if (shape.hash && type != BPF_MAP_TYPE_HASH && type != BPF_MAP_TYPE_LRU_HASH) {
    return fmt::format("map kind {} is neither hash nor lru_hash", map_kind(map));
  }
  if (!shape.hash && type != BPF_MAP_TYPE_ARRAY) {
    return fmt::format("map kind {} is not array", map_kind(map));
  }
  if (bpf_map__key_size(map) != shape.key_size) {
    return fmt::format("key size {} does not match the expected {}", bpf_map__key_size(map),
                       shape.key_size);
  }
  if (bpf_map__value_size(map) != shape.value_size) {
    return fmt::format("value size {} does not match the expected {}", bpf_map__value_size(map),
                       shape.value_size);
  }
  return {};
}

Result<const bpf_map*> find(bpf_object* object, const Shape& shape) {
  const bpf_map* map = bpf_object__find_map_by_name(object, shape.name);
  if (map == nullptr) return Error(fmt::format("missing {} map", shape.name));
  if (std::string why = mismatch(map, shape); !why.empty()) {
    return Error(std::move(why)).context(fmt::format("cast {} map", shape.name));
  }
  return map;
}

Result<UniqueFd> keep(const bpf_map* map) {
  UniqueFd fd(fcntl(bpf_map__fd(map), F_DUPFD_CLOEXEC, 0));
  if (!fd) {
    return Error::with_cause(fmt::format("cannot keep {} open", bpf_map__name(map)),
                             system_error_text(errno));
  }
  return fd;
}

// Their counts are the only account of what the safeguards held back and dropped.
Status check_counter_slots(bpf_object* object) {
  const bpf_map* map = bpf_object__find_map_by_name(object, "COUNTERS");
  if (map == nullptr) return Error("missing COUNTERS map");
  // Kind and sizes were checked with the probe's counters already.
  if (bpf_map__max_entries(map) < CounterMap::kAllSlots) {
    return Error(fmt::format("{} slots, fewer than the {} that count what --source-rate and "
                             "--enforce-block hold back",
                             bpf_map__max_entries(map), CounterMap::kAllSlots))
        .context("cannot use COUNTERS as the probe's per-CPU counters");
  }
  return {};
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kFarAhead / a) return kFarAhead;
  return a * b;
}

}  // namespace

Result<SafeguardMaps> program_safeguards(bpf_object* object, const Safeguards& safeguards) {
  SafeguardMaps maps;
  const bool limit = safeguards.source_rate != 0;
  if (!limit && !safeguards.bans) return maps;

  auto limits = find(object, {"LIMITS", false, sizeof(__u32), sizeof(orvane_limits)});
  if (!limits) return std::move(limits).error();
  if (limit) {
    auto buckets =
        find(object, {"SOURCE_BUCKETS", true, sizeof(orvane_source), sizeof(orvane_bucket)});
    if (!buckets) return std::move(buckets).error();
    auto fd = keep(*buckets);
    if (!fd) return std::move(fd).error();
    maps.buckets = std::move(*fd);
  }
  if (safeguards.bans) {
    auto banned = find(object, {"BANNED_SOURCES", true, sizeof(orvane_source), sizeof(__u64)});
    if (!banned) return std::move(banned).error();
    auto fd = keep(*banned);
    if (!fd) return std::move(fd).error();
    maps.banned = std::move(*fd);
  }
  if (Status s = check_counter_slots(object); !s) return std::move(s).error();

  orvane_limits value{};
  if (limit) {
    // Rounded up, so that the rate is never exceeded.
    value.token_ns = safeguards.source_rate >= kSecond
                         ? 1
                         : (kSecond + safeguards.source_rate - 1) / safeguards.source_rate;
    value.burst_ns = saturating_product(value.token_ns, safeguards.source_burst);
  }
  value.bans = safeguards.bans ? 1 : 0;
  const __u32 zero = 0;
  if (const int err =
          bpf_map__update_elem(*limits, &zero, sizeof zero, &value, sizeof value, BPF_ANY);
      err < 0) {
    return Error::with_cause("bpf_map_update_elem failed for LIMITS", libbpf_error_text(-err));
  }
  return maps;
}

}  // namespace orvane::capture
