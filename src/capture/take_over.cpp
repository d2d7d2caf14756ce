/*
 * Carries BPF maps and an XDP link left open by an earlier run over to a newly opened BPF object,
 * and notes in TakeOver which maps went on and which were replaced. Map reuse must come before the
 * object is loaded; the link update and port cleanup need the loaded program and map. A failed map
 * reuse or port removal is an Error, while an unusable link only yields an empty descriptor.
 */
#include "capture/take_over.hpp"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fmt/format.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <span>

#include "capture/libbpf_log.hpp"
#include "capture/probe_maps.hpp"
#include "logging/log.hpp"

namespace orvane::capture {
namespace {

bool same_shape(const bpf_map* map, int fd) {
  bpf_map_info info{};
  std::uint32_t length = sizeof info;
  // A map that cannot be queried counts as different, so it is replaced rather than failing the
  // takeover.
  if (bpf_obj_get_info_by_fd(fd, &info, &length) != 0) return false;
  // libbpf sizes a perf event array with no entries declared to the CPUs when it makes it.
  const std::uint32_t entries = bpf_map__max_entries(map);
  // With 0 entries declared and 8 in the old map, the second test lets it match; with 1024
  // declared, only 1024 passes.
  return info.type == bpf_map__type(map) && info.key_size == bpf_map__key_size(map) &&
         info.value_size == bpf_map__value_size(map) &&
         (info.max_entries == entries || entries == 0) && info.map_flags == bpf_map__map_flags(map);
}

}  // namespace

bool kept_name(std::string_view name) {
  if (name == kLinkName || name == kLedgerName) return true;
  return std::any_of(kProbeMaps.begin(), kProbeMaps.end(),
                     [&](const ProbeMap& m) { return m.kept && name == m.name; });
}

bool TakeOver::same(std::string_view name) const {
  if (name == kLinkName) return link;
  if (name == kLedgerName) return ledger;
  return std::find(reused.begin(), reused.end(), name) != reused.end();
}

UniqueFd HandedBack::take(std::string_view name) {
  for (NamedFd& kept : fds_) {
    // Moving the descriptor out leaves its entry in fds_, so a second call skips it and empty()
    // does not turn true.
    if (kept.name == name && kept.fd) return std::move(kept.fd);
  }
  return {};
}

Status reuse_kept_maps(bpf_object* object, HandedBack& handed, TakeOver& took,
                       std::vector<NamedFd>& old_rings) {
  for (const ProbeMap& kept : kProbeMaps) {
    UniqueFd old = kept.kept ? handed.take(kept.name) : UniqueFd();
    if (!old) continue;
    bpf_map* map = find_map(object, kept.id);
    if (map != nullptr && same_shape(map, old.get())) {
      // libbpf takes a descriptor of its own; this one closes here.
      if (const int err = bpf_map__reuse_fd(map, old.get()); err < 0) {
        return Error::with_cause(fmt::format("cannot reuse the map {} handed back", kept.name),
                                 libbpf_error_text(-err));
      }
      took.reused.emplace_back(kept.name);
      continue;
    }
    // Also reached when the new object has no such map. Unless it holds records, the old
    // descriptor closes at the end of this pass.
    took.replaced.emplace_back(kept.name);
    if (kept.shape == Shape::records) old_rings.push_back({std::string(kept.name), std::move(old)});
  }
  return {};
}

UniqueFd update_link(UniqueFd link, int prog_fd, unsigned ifindex) {
  if (!link) return {};
  bpf_link_info info{};
  std::uint32_t length = sizeof info;
  if (bpf_obj_get_info_by_fd(link.get(), &info, &length) != 0 || info.type != BPF_LINK_TYPE_XDP) {
    return {};
  }
  // The kernel clears the link's interface when the interface goes: then nothing is attached.
  if (info.xdp.ifindex == 0) return {};
  if (info.xdp.ifindex != ifindex) {
    // Closing this descriptor alone would not do: a link stays attached while a pin or another
    // descriptor still refers to it.
    bpf_link_detach(link.get());
    return {};
  }
  if (const int err = bpf_link_update(link.get(), prog_fd, nullptr); err < 0) {
    logging::event(logging::Level::Warn,
                   "the XDP link handed back refused the new program; attaching it anew",
                   {{"cause", logging::Quoted{libbpf_error_text(-err)}}});
    bpf_link_detach(link.get());
    return {};
  }
  return link;
}

Status forget_other_ports(bpf_object* object, std::span<const std::uint16_t> ports) {
  const bpf_map* map = find_map(object, MapId::monitored_ports);
  if (map == nullptr || bpf_map__key_size(map) != sizeof(std::uint16_t)) return {};
  std::bitset<65536> wanted;
  for (const std::uint16_t port : ports) wanted.set(port);
  // Stale ports are collected before any is deleted, since removing the key a hash map walk stands
  // on can send it back to the start. With 22, 80 and 443 in the map and 80 and 443 wanted, only
  // 22 goes.
  std::vector<std::uint16_t> stale;
  std::uint16_t key = 0;
  std::uint16_t next = 0;
  bool first = true;
  while (bpf_map_get_next_key(bpf_map__fd(map), first ? nullptr : &key, &next) == 0) {
    if (!wanted.test(next)) stale.push_back(next);
    key = next;
    first = false;
  }
  for (const std::uint16_t port : stale) {
    // A port that is already gone is the result wanted, so ENOENT is no failure.
    if (bpf_map_delete_elem(bpf_map__fd(map), &port) != 0 && errno != ENOENT) {
      return Error::with_cause(fmt::format("bpf_map_delete_elem failed for port {}", port),
                               system_error_text(errno));
    }
  }
  return {};
}

}  // namespace orvane::capture
