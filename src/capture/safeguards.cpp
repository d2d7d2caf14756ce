/*
 * Turns the options for the source limit, the total budget and the bans into settings in the
 * probe's maps. size_safeguard_maps has to run before the object is loaded, since a map's size is
 * fixed from then on; program_safeguards needs the loaded maps. The latter first checks what each
 * enabled safeguard relies on and writes LIMITS last, so a failed check leaves the settings
 * unwritten. Rates and bursts are handed over as nanoseconds, prefix lengths as byte masks.
 */
#include "capture/safeguards.hpp"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "capture/counter_map.hpp"
#include "capture/decode.hpp"
#include "capture/libbpf_log.hpp"
#include "capture/probe_maps.hpp"
#include "orvane_records.h"

namespace orvane::capture {
namespace {

constexpr std::uint64_t kSecond = 1'000'000'000;
// Far beyond any ban or burst, and far from wrapping when added to the kernel's clock.
constexpr std::uint64_t kFarAhead = std::uint64_t{1} << 62;

// The map found still belongs to `object`; a caller that needs it for longer takes a descriptor
// through keep().
Result<const bpf_map*> find(bpf_object* object, MapId id) {
  const ProbeMap& row = probe_map(id);
  const bpf_map* map = find_map(object, id);
  if (map == nullptr) return Error(fmt::format("missing {} map", row.name));
  if (std::string why = shape_mismatch(map, row); !why.empty()) {
    return Error(std::move(why)).context(fmt::format("cast {} map", row.name));
  }
  return map;
}

// The object closes its own descriptors when it is closed, so the caller gets a duplicate, which
// keeps the map alive independently and is not inherited across exec.
Result<UniqueFd> keep(const bpf_map* map) {
  UniqueFd fd(fcntl(bpf_map__fd(map), F_DUPFD_CLOEXEC, 0));
  if (!fd) {
    return Error::with_cause(fmt::format("cannot keep {} open", bpf_map__name(map)),
                             system_error_text(errno));
  }
  return fd;
}

// Their counts are the only account of what the safeguards held back and dropped.
Status check_counter_slots(bpf_object* object, const Safeguards& safeguards) {
  const bpf_map* map = find_map(object, MapId::counters);
  if (map == nullptr) return Error("missing COUNTERS map");
  // Kind and sizes were checked with the probe's counters already.
  const bool total = safeguards.total_rate != 0;
  // The budget's counts need all the slots; with only a source limit or bans on, a smaller
  // COUNTERS map will do.
  const std::uint32_t needed = total ? CounterMap::kAllSlots : CounterMap::kLimitSlots;
  if (bpf_map__max_entries(map) < needed) {
    return Error(fmt::format("{} slots, fewer than the {} that count what {} hold back",
                             bpf_map__max_entries(map), needed,
                             total ? "--source-rate, --total-rate and --enforce-block"
                                   : "--source-rate and --enforce-block"))
        .context("cannot use COUNTERS as the probe's per-CPU counters");
  }
  return {};
}

// The mask of the first `length` bits, in network order.
template <std::size_t N>
void write_mask(unsigned length, std::uint8_t (&mask)[N]) {
  // Bits are only ever set, so the caller passes a zeroed mask. A length of 20 on four bytes gives
  // ff ff f0 00; a length of 0 leaves the mask empty, which puts all addresses in one network.
  for (std::size_t bit = 0; bit < N * 8; ++bit) {
    if (bit < length) mask[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
  }
}

// Nanoseconds one token takes to come back at `rate` a second, rounded up so that the rate is
// never exceeded.
std::uint64_t token_ns(std::uint64_t rate) {
  // At 3 a second this gives 333,333,334 ns, not 333,333,333. Above a billion a second the result
  // stays at 1 ns, the smallest step there is. Callers rule out a rate of 0, which would divide by
  // zero.
  return rate >= kSecond ? 1 : (kSecond + rate - 1) / rate;
}

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  // Dividing first finds the overflow without causing it. With `a` at 2, a `b` above 2^61 is held
  // at 2^62, and 2^61 itself gives exactly that; no product comes out larger.
  if (a != 0 && b > kFarAhead / a) return kFarAhead;
  return a * b;
}

}  // namespace

std::string network_text(const IpPrefix& network) {
  std::uint8_t bytes[16];
  std::copy(network.base.bytes.begin(), network.base.bytes.end(), bytes);
  std::string text = source_text(network.base.version, bytes);
  // A full-length prefix is a single host and gets no suffix; an IPv4 network of length 24 ends in
  // "/24".
  if (network.length < (network.base.version == 4 ? 32u : 128u)) {
    text += fmt::format("/{}", network.length);
  }
  return text;
}

Status size_safeguard_maps(bpf_object* object, const Safeguards& safeguards) {
  if (!safeguards.bans) return {};
  bpf_map* map = find_map(object, MapId::banned_sources);
  if (map == nullptr) return {};
  if (const int err = bpf_map__set_max_entries(map, safeguards.ban_table_size); err < 0) {
    return Error::with_cause("cannot size BANNED_SOURCES for --ban-table-size",
                             libbpf_error_text(-err));
  }
  return {};
}

Result<SafeguardMaps> program_safeguards(bpf_object* object, const Safeguards& safeguards) {
  SafeguardMaps maps;
  if (!safeguards.any()) return maps;

  // LIMITS is needed even for bans alone, because the ban switch and the masks travel in it.
  auto limits = find(object, MapId::limits);
  if (!limits) return std::move(limits).error();
  // This also holds when only the total budget is on, so SOURCE_BUCKETS can be required with a
  // source rate of 0.
  if (safeguards.buckets()) {
    auto buckets = find(object, MapId::source_buckets);
    if (!buckets) return std::move(buckets).error();
    auto fd = keep(*buckets);
    if (!fd) return std::move(fd).error();
    maps.buckets = std::move(*fd);
  }
  if (safeguards.total_rate != 0) {
    auto total = find(object, MapId::total_buckets);
    if (!total) return std::move(total).error();
    // The budget is kept apart for each kind of record, so the map must have a slot for each of
    // them. No descriptor is kept, as the map is only checked here.
    if (bpf_map__max_entries(*total) < ORVANE_KINDS) {
      return Error(fmt::format("{} slots, fewer than the {} kinds of record",
                               bpf_map__max_entries(*total), int{ORVANE_KINDS}))
          .context("cast TOTAL_BUCKETS map");
    }
  }
  if (safeguards.bans) {
    auto banned = find(object, MapId::banned_sources);
    if (!banned) return std::move(banned).error();
    auto fd = keep(*banned);
    if (!fd) return std::move(fd).error();
    maps.banned = std::move(*fd);
  }
  if (Status s = check_counter_slots(object, safeguards); !s) return std::move(s).error();

  // Starting from zero leaves the fields of a safeguard that is off at 0. A source rate of 100
  // with a burst of 50 gives a token of 10,000,000 ns and a burst of 500,000,000 ns.
  orvane_limits value{};
  if (safeguards.source_rate != 0) {
    value.token_ns = token_ns(safeguards.source_rate);
    value.burst_ns = saturating_product(value.token_ns, safeguards.source_burst);
  }
  if (safeguards.total_rate != 0) {
    value.total_token_ns = token_ns(safeguards.total_rate);
    value.total_burst_ns = saturating_product(value.total_token_ns, safeguards.total_burst);
  }
  value.bans = safeguards.bans ? 1 : 0;
  std::uint8_t mask4[4] = {};
  std::uint8_t mask6[16] = {};
  write_mask(safeguards.prefixes.v4, mask4);
  write_mask(safeguards.prefixes.v6, mask6);
  // Copying bytes rather than assigning a number keeps the mask in network order whatever the
  // host's byte order.
  std::memcpy(&value.mask4, mask4, sizeof mask4);
  std::memcpy(value.mask6, mask6, sizeof mask6);
  const __u32 zero = 0;
  if (const int err =
          bpf_map__update_elem(*limits, &zero, sizeof zero, &value, sizeof value, BPF_ANY);
      err < 0) {
    return Error::with_cause("bpf_map_update_elem failed for LIMITS", libbpf_error_text(-err));
  }
  return maps;
}

}  // namespace orvane::capture
