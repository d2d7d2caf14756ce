#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fmt/format.h>
#include <linux/if_link.h>
#include <linux/membarrier.h>
#include <net/if.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>

#include "capture/bpf_ring.hpp"
#include "capture/capture.hpp"
#include "capture/kinds.hpp"
#include "capture/libbpf_log.hpp"
#include "capture/probe_maps.hpp"
#include "capture/readers.hpp"
#include "capture/take_over.hpp"
#include "common/file.hpp"
#include "logging/log.hpp"
#include "orvane_records.h"

namespace orvane::capture {
namespace {

// Probe objects weigh tens of KiB; a path to anything near this is a mistake, not a probe, and
// must not take the host's memory.
constexpr std::size_t kProbeSizeLimit = std::size_t{64} << 20;

// Both objects made from the file carry this name, so that libbpf names their internal maps
// alike and the second can share the first one's.
constexpr const char* kObjectName = "orvane-probe";

void info(const std::string& text) { logging::event(logging::Level::Info, text); }
void warn(const std::string& text) { logging::event(logging::Level::Warn, text); }

Error loader_error(std::string message, int err) {
  return Error::with_cause(std::move(message), libbpf_error_text(err));
}

void wait_for_running_programs() {
  // A program that began before its link went, or before the link took another program, may
  // still be writing on another CPU. Programs run inside the kernel's RCU read-side sections,
  // and this waits for a grace period: every run that began before it has ended. Without the
  // call (refused by a filter) a record or two of those last runs may come after.
  (void)syscall(__NR_membarrier, MEMBARRIER_CMD_GLOBAL, 0, 0);
}

// Attaches `prog` to `iface` with XDP mode `flags` through a link held by `probe`.
Status attach_xdp(Probe& probe, const bpf_program* prog, std::string_view iface,
                  std::uint32_t flags) {
  const char* name = bpf_program__name(prog);
  const std::string mode = flags == XDP_FLAGS_SKB_MODE ? "SKB" : "native";
  const unsigned ifindex = if_nametoindex(std::string(iface).c_str());
  if (ifindex == 0) {
    const int err = errno;
    return loader_error(
        fmt::format("cannot attach {} in {} mode: no interface named \"{}\"", name, mode, iface),
        err);
  }
  LIBBPF_OPTS(bpf_link_create_opts, opts, .flags = flags);
  const int fd = bpf_link_create(bpf_program__fd(prog), static_cast<int>(ifindex), BPF_XDP, &opts);
  if (fd < 0) {
    const int err = -fd;
    std::string message =
        fmt::format("cannot attach {} to {} in {} mode (bpf_link_create)", name, iface, mode);
    // Linux runs one XDP program per interface: say so rather than leave a bare EBUSY/EEXIST.
    if (!probe.links.empty() && (err == EBUSY || err == EEXIST)) {
      message += fmt::format(
          ": {} already runs orvane_xdp, and an interface takes only one XDP program", iface);
    }
    return loader_error(std::move(message), err);
  }
  probe.links.emplace_back(fd);
  probe.ifindex = ifindex;
  return {};
}

// Program `name` if the object has one; a program of another kind is an error.
Result<const bpf_program*> find_xdp(bpf_object* object, const char* name,
                                    std::string_view cast_context) {
  const bpf_program* prog = bpf_object__find_program_by_name(object, name);
  if (prog != nullptr && bpf_program__type(prog) != BPF_PROG_TYPE_XDP) {
    return Error(fmt::format("program {} is of kind {}, not xdp", name, prog_kind(prog)))
        .context(std::string(cast_context));
  }
  return prog;
}

// Opens the object from the file's bytes with only program `autoload` marked for loading
// into the kernel: the sensor loads the two XDP programs it runs, one at a time, and no other.
Result<BpfObjectPtr> open_object(const std::string& bytes, std::string_view autoload) {
  LIBBPF_OPTS(bpf_object_open_opts, opts, .object_name = kObjectName);
  BpfObjectPtr object(bpf_object__open_mem(bytes.data(), bytes.size(), &opts));
  if (!object) {
    const int err = errno;
    return loader_error("the probe object could not be parsed", err);
  }
  bpf_program* prog = nullptr;
  bpf_object__for_each_program(prog, object.get()) {
    bpf_program__set_autoload(
        prog, bpf_program__name(prog) == autoload && bpf_program__type(prog) == BPF_PROG_TYPE_XDP);
  }
  return object;
}

// Loads xdp_sivrel_filter on its own, after orvane_xdp is attached, over the maps the probe
// already has.
Result<const bpf_program*> load_optional(Probe& probe, const std::string& bytes) {
  auto object = open_object(bytes, "xdp_sivrel_filter");
  if (!object) return std::move(object).error();
  probe.optional = std::move(*object);
  bpf_map* map = nullptr;
  bpf_object__for_each_map(map, probe.optional.get()) {
    const bpf_map* shared = bpf_object__find_map_by_name(probe.object.get(), bpf_map__name(map));
    if (shared == nullptr) continue;
    if (const int err = bpf_map__reuse_fd(map, bpf_map__fd(shared)); err < 0) {
      return loader_error(
          fmt::format("cannot share map {} with xdp_sivrel_filter", bpf_map__name(map)), -err);
    }
  }
  const LoadLog log;
  if (const int err = bpf_object__load(probe.optional.get()); err < 0) {
    return log.explain(loader_error("xdp_sivrel_filter could not be loaded into the kernel", -err));
  }
  return bpf_object__find_program_by_name(probe.optional.get(), "xdp_sivrel_filter");
}

// Attaches with the kernel's choice of mode, then falls back to generic (SKB) mode.
Status attach_with_fallback(Probe& probe, const bpf_program* prog, std::string_view iface,
                            std::string_view label, std::string_view warn_prefix) {
  Status native = attach_xdp(probe, prog, iface, 0);
  if (native) {
    info(fmt::format("attached {} to {}", label, iface));
    return {};
  }
  warn(fmt::format("{}{}), retrying SKB mode", warn_prefix, describe(native.error())));
  Status skb = attach_xdp(probe, prog, iface, XDP_FLAGS_SKB_MODE);
  if (!skb) return skb;
  if (probe.links.size() == 1) probe.skb_mode = true;
  info(fmt::format("attached {} (SKB mode) to {}", label, iface));
  return {};
}

// Before the object is loaded: a port map with less room than there are distinct ports gets
// exactly enough, so that every configured port can be written. Never shrinks a map; a map
// that is missing or of the wrong shape is left for the port step to report.
Status make_room_for_ports(bpf_object* object, std::span<const std::uint16_t> ports) {
  const ProbeMap& ports_map = probe_map(MapId::monitored_ports);
  bpf_map* map = find_map(object, ports_map.id);
  if (map == nullptr || !shape_mismatch(map, ports_map).empty()) return {};
  std::bitset<65536> seen;
  for (const std::uint16_t port : ports) seen.set(port);
  const std::size_t distinct = seen.count();
  if (distinct <= bpf_map__max_entries(map)) return {};
  if (const int err = bpf_map__set_max_entries(map, static_cast<std::uint32_t>(distinct));
      err < 0) {
    return loader_error("cannot make room in MONITORED_PORTS for every port", -err);
  }
  return {};
}

Status write_ports(bpf_object* object, std::span<const std::uint16_t> ports) {
  const ProbeMap& ports_map = probe_map(MapId::monitored_ports);
  bpf_map* map = find_map(object, ports_map.id);
  if (map == nullptr) return Error(fmt::format("missing {} map", ports_map.name));
  if (std::string mismatch = shape_mismatch(map, ports_map); !mismatch.empty()) {
    return Error(std::move(mismatch)).context(fmt::format("cast {} map", ports_map.name));
  }
  if (Status s = forget_other_ports(object, ports); !s) return s;
  const std::uint8_t one = 1;
  for (const std::uint16_t port : ports) {
    if (const int err = bpf_map__update_elem(map, &port, sizeof port, &one, sizeof one, BPF_ANY);
        err < 0) {
      return loader_error(fmt::format("bpf_map_update_elem failed for port {}", port), -err);
    }
  }
  return {};
}

// Before the object is loaded: each ring buffer of the size asked for.
Status size_rings(bpf_object* object, std::uint64_t ring_bytes) {
  if (ring_bytes == 0) return {};
  for (const ProbeMap& row : kProbeMaps) {
    bpf_map* map = row.shape == Shape::records ? find_map(object, row.id) : nullptr;
    if (map == nullptr || bpf_map__type(map) != BPF_MAP_TYPE_RINGBUF) continue;
    if (const int err = bpf_map__set_max_entries(map, static_cast<std::uint32_t>(ring_bytes));
        err < 0) {
      return loader_error(fmt::format("cannot size the ring buffer {}", row.name), -err);
    }
  }
  return {};
}

// Whether every record ring the probe has is a ring buffer, whose records outlive the process.
bool rings_survive(bpf_object* object) {
  bool any = false;
  for (const ProbeMap& row : kProbeMaps) {
    const bpf_map* map = row.shape == Shape::records ? find_map(object, row.id) : nullptr;
    if (map == nullptr) continue;
    if (bpf_map__type(map) != BPF_MAP_TYPE_RINGBUF) return false;
    any = true;
  }
  return any;
}

// The ledger of the runs: the one handed back, or a new one when capture is handed over. A
// start finds in it whether the run before stopped in order.
Status open_ledger(Probe& probe, HandedBack& handed, bool hand_over) {
  if (auto adopted = RunLedger::adopt(handed.take(kLedgerName))) {
    probe.ledger = std::move(*adopted);
    probe.taken_over.ledger = true;
  } else if (hand_over && probe.rings_survive) {
    auto made = RunLedger::create();
    if (!made) return std::move(made).error();
    probe.ledger = std::move(*made);
  }
  if (!probe.ledger) return {};
  RunRecord record = probe.ledger->read().value_or(RunRecord{.magic = RunLedger::kMagic});
  probe.taken_over.unclean = record.running != 0;
  // Refusals reported before count against the same COUNTERS only.
  if (!probe.taken_over.same(map_name(MapId::counters)))
    record.reported_packet = record.reported_security = 0;
  probe.skb_mode = record.skb_mode != 0;
  record.running = 1;
  ++record.runs;
  return probe.ledger->write(record);
}

// orvane_xdp on the interface: on the link handed back when it still holds the interface,
// otherwise attached anew.
Status attach_main(Probe& probe, const bpf_program* prog, HandedBack& handed,
                   std::string_view iface) {
  const unsigned ifindex = if_nametoindex(std::string(iface).c_str());
  if (UniqueFd link = update_link(handed.take(kLinkName), bpf_program__fd(prog), ifindex)) {
    probe.links.push_back(std::move(link));
    probe.ifindex = ifindex;
    probe.taken_over.link = true;
    info(fmt::format("attached orvane_xdp {}to {}", probe.skb_mode ? "(SKB mode) " : "", iface));
    return {};
  }
  probe.skb_mode = false;
  return attach_with_fallback(probe, prog, iface, "orvane_xdp", "native XDP attach failed (");
}

// The link's mode, for the next start's line when it takes the link over (even after a crash).
Status note_mode(const Probe& probe) {
  if (!probe.ledger) return {};
  auto record = probe.ledger->read();
  if (!record) return {};
  record->skb_mode = probe.skb_mode ? 1 : 0;
  return probe.ledger->write(*record);
}

// The object read, opened and made ready for loading: its maps sized, and the maps handed back
// reused where the object declares them alike.
Status open_probe(Probe& probe, const CaptureSetup& setup, HandedBack& handed,
                  const std::string& bytes) {
  auto object = open_object(bytes, "orvane_xdp");
  if (!object) return std::move(object).error();
  probe.object = std::move(*object);
  if (Status s = make_room_for_ports(probe.object.get(), setup.ports); !s) return s;
  if (Status s = size_rings(probe.object.get(), setup.ring_bytes); !s) return s;
  // Before the kept maps are compared: at the size this run gives them.
  if (Status s = size_safeguard_maps(probe.object.get(), setup.safeguards); !s) return s;
  probe.rings_survive = rings_survive(probe.object.get());
  return reuse_kept_maps(probe.object.get(), handed, probe.taken_over, probe.old_rings);
}

// The safeguards as this run asks: a LIMITS kept from a run that had them on is cleared when
// they are off now.
Status apply_safeguards(Probe& probe, const Safeguards& safeguards) {
  auto guarded = program_safeguards(probe.object.get(), safeguards);
  if (!guarded) return std::move(guarded).error();
  probe.safeguards = std::move(*guarded);
  if (!safeguards.any() && probe.taken_over.same(map_name(MapId::limits))) {
    const std::uint32_t zero = 0;
    const orvane_limits off{};
    if (bpf_map_update_elem(bpf_map__fd(find_map(probe.object.get(), MapId::limits)), &zero, &off,
                            BPF_ANY) != 0) {
      return Error::with_cause("bpf_map_update_elem failed for LIMITS", system_error_text(errno));
    }
  }
  return {};
}

// Records waiting in these rings; a ring that cannot be looked at counts none.
std::uint64_t waiting_in(const std::vector<int>& fds) {
  std::uint64_t records = 0;
  for (const int fd : fds) {
    if (auto n = ring_backlog(fd)) records += *n;
  }
  return records;
}

// Records waiting in the rings taken over, the new probe's and the old ones.
std::uint64_t waiting_records(const Probe& probe) {
  std::vector<int> fds = probe.ring_fds();
  for (const NamedFd& old : probe.old_rings) fds.push_back(old.fd.get());
  return waiting_in(fds);
}

Status load_and_attach(Probe& probe, CaptureSetup& setup) {
  const std::string& path = setup.probe_path;
  const std::string_view iface = setup.iface;
  HandedBack handed(std::move(setup.handed_back));
  auto read = read_regular_file(path, kProbeSizeLimit, "a probe object");
  if (!read) return std::move(read).error().context("no se pudo leer " + path);
  std::string bytes = std::move(*read);
  if (Status s = open_probe(probe, setup, handed, bytes); !s) return s;
  {
    const LoadLog log;
    if (const int err = bpf_object__load(probe.object.get()); err < 0) {
      return log.explain(
          loader_error("the probe object could not be loaded into the kernel", -err));
    }
  }

  auto main_prog = find_xdp(probe.object.get(), "orvane_xdp", "cast to Xdp program");
  if (!main_prog) return std::move(main_prog).error();
  if (*main_prog == nullptr) return Error("missing orvane_xdp XDP program in ELF");
  probe.program = *main_prog;
  // Before anything is attached: a probe whose tallies cannot be read is refused whole.
  auto counters = CounterMap::find(probe.object.get());
  if (!counters) return std::move(counters).error();
  if (*counters) probe.counters = std::make_shared<const CounterMap>(std::move(**counters));
  if (Status s = apply_safeguards(probe, setup.safeguards); !s) return s;
  if (Status s = open_ledger(probe, handed, setup.hand_over); !s) return s;
  if (Status s = attach_main(probe, *main_prog, handed, iface); !s) return s;
  if (Status s = note_mode(probe); !s) return s;
  // The old program's last runs end before its rings are read to the end.
  if (!probe.old_rings.empty()) wait_for_running_programs();

  auto sivrel = find_xdp(probe.object.get(), "xdp_sivrel_filter", "cast xdp_sivrel_filter");
  if (!sivrel) return std::move(sivrel).error();
  if (*sivrel == nullptr) {
    warn("xdp_sivrel_filter no esta en el ELF; se continua sin el");
  } else {
    auto loaded = load_optional(probe, bytes);
    if (!loaded) return std::move(loaded).error();
    if (Status s = attach_with_fallback(probe, *loaded, iface, "xdp_sivrel_filter",
                                        "native XDP attach failed for sivrel (");
        !s) {
      return s;
    }
  }
  bytes.clear();
  bytes.shrink_to_fit();  // the file's bytes are not needed past the loads

  if (Status s = write_ports(probe.object.get(), setup.ports); !s) return s;
  if (probe.taken_over.any()) probe.taken_over.records = waiting_records(probe);
  return start_all_readers(probe, setup.readers);
}

}  // namespace

void Probe::detach() {
  if (links.empty()) return;
  take_off();
  wait_for_running_programs();
}

Status Probe::reattach(std::string_view iface) {
  take_off();
  skb_mode = false;
  if (attach_xdp(*this, program, iface, 0)) return {};
  Status skb = attach_xdp(*this, program, iface, XDP_FLAGS_SKB_MODE);
  if (skb) skb_mode = true;
  return skb;
}

void Probe::take_off() {
  for (const UniqueFd& link : links) bpf_link_detach(link.get());
  links.clear();
}

std::vector<int> Probe::ring_fds() const {
  std::vector<int> fds;
  for (const ProbeMap& row : kProbeMaps) {
    const bpf_map* map = row.shape == Shape::records ? find_map(object.get(), row.id) : nullptr;
    if (map != nullptr && bpf_map__type(map) == BPF_MAP_TYPE_RINGBUF) {
      fds.push_back(bpf_map__fd(map));
    }
  }
  return fds;
}

std::vector<std::pair<std::string, int>> Probe::keepable() const {
  std::vector<std::pair<std::string, int>> kept;
  if (!links.empty()) kept.emplace_back(kLinkName, links.front().get());
  for (const ProbeMap& row : kProbeMaps) {
    const bpf_map* map = row.kept ? find_map(object.get(), row.id) : nullptr;
    if (map != nullptr) kept.emplace_back(row.name, bpf_map__fd(map));
  }
  if (ledger) kept.emplace_back(kLedgerName, ledger->fd());
  return kept;
}

std::uint64_t Probe::backlog() const { return waiting_in(ring_fds()); }

bool Probe::attached() const {
  if (links.empty()) return false;
  for (const UniqueFd& link : links) {
    bpf_link_info info{};
    std::uint32_t size = sizeof info;
    // The kernel clears the link's interface when the interface goes or the link is detached.
    if (bpf_obj_get_info_by_fd(link.get(), &info, &size) != 0 || info.xdp.ifindex == 0) {
      return false;
    }
  }
  return true;
}

Status load_and_run(CaptureSetup setup, Probe& probe) {
  route_libbpf_output();
  return load_and_attach(probe, setup);
  // `setup.sender` is released here: from now on the readers hold the only senders.
}

}  // namespace orvane::capture
