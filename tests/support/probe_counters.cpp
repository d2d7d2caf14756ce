/*
 * Finds the XDP program on an interface of another network namespace and goes on from its id,
 * either to the link that holds it or to its COUNTERS map. Detaching and reading both begin with
 * that lookup, and only the lookup enters the namespace, since BPF ids are not bound to one.
 * HeldCounters owns a descriptor of the map, which keeps the map alive without the program.
 */
#include "support/probe_counters.hpp"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace orvane::test {

namespace {

// The id of the XDP program attached to `iface` in namespace `ns`; 0 when there is none.
__u32 xdp_program_id(const std::string& ns, const std::string& iface, std::string& error) {
  // The interface only exists inside the namespace.
  const UniqueFd self(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  const UniqueFd target(::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
  // setns moves only the calling thread, so other threads of the test stay where they are.
  if (!self || !target || setns(target.get(), CLONE_NEWNET) != 0) {
    error = "cannot enter network namespace " + ns;
    return 0;
  }
  __u32 prog_id = 0;
  LIBBPF_OPTS(bpf_xdp_query_opts, query);
  // The interface index is valid only inside its namespace, so the name is resolved and queried
  // before the switch back.
  if (bpf_xdp_query(static_cast<int>(if_nametoindex(iface.c_str())), 0, &query) == 0) {
    prog_id = query.prog_id ? query.prog_id : query.skb_prog_id;
  }
  setns(self.get(), CLONE_NEWNET);
  if (prog_id == 0) error = "no XDP program on " + iface;
  return prog_id;
}

}  // namespace

bool detach_xdp_link(const std::string& ns, const std::string& iface, std::string& error) {
  const __u32 prog_id = xdp_program_id(ns, iface, error);
  if (prog_id == 0) return false;
  // Starts at 0 and gets the next higher id each time, until the kernel has no more.
  for (__u32 id = 0; bpf_link_get_next_id(id, &id) == 0;) {
    const UniqueFd link(bpf_link_get_fd_by_id(id));
    // A link can vanish between the listing of its id and this open; the walk goes on.
    if (!link) continue;
    bpf_link_info info{};
    __u32 len = sizeof info;
    if (bpf_obj_get_info_by_fd(link.get(), &info, &len) != 0 || info.type != BPF_LINK_TYPE_XDP ||
        info.prog_id != prog_id) {
      continue;
    }
    if (bpf_link_detach(link.get()) == 0) return true;
    error = "bpf_link_detach failed";
    return false;
  }
  error = "no link holds the program on " + iface;
  return false;
}

std::optional<HeldCounters> HeldCounters::open(const std::string& ns, const std::string& iface,
                                               std::string& error) {
  const __u32 prog_id = xdp_program_id(ns, iface, error);
  if (prog_id == 0) return std::nullopt;
  const UniqueFd prog(bpf_prog_get_fd_by_id(prog_id));
  if (!prog) {
    error = "no XDP program on " + iface;
    return std::nullopt;
  }
  __u32 map_ids[16] = {};
  bpf_prog_info info{};
  // Tells the kernel how many ids fit in the array. It writes back the program's full count, so a
  // program with 20 maps gives 20 with 16 ids filled in; hence both bounds in the loop below.
  info.nr_map_ids = 16;
  info.map_ids = reinterpret_cast<__u64>(map_ids);
  __u32 len = sizeof info;
  if (bpf_obj_get_info_by_fd(prog.get(), &info, &len) != 0) {
    error = "cannot read the program's maps";
    return std::nullopt;
  }
  for (__u32 i = 0; i < info.nr_map_ids && i < 16; ++i) {
    UniqueFd map(bpf_map_get_fd_by_id(map_ids[i]));
    if (!map) continue;
    bpf_map_info map_info{};
    __u32 map_len = sizeof map_info;
    if (bpf_obj_get_info_by_fd(map.get(), &map_info, &map_len) == 0 &&
        std::string(map_info.name) == "COUNTERS") {
      return HeldCounters(std::move(map));
    }
  }
  error = "the program has no COUNTERS map";
  return std::nullopt;
}

std::optional<CounterSums> HeldCounters::read() const {
  CounterSums sums{};
  // A lookup in a per-CPU map writes one value for every possible CPU, online or not, so a smaller
  // buffer would be overrun.
  std::vector<std::uint64_t> values(static_cast<std::size_t>(libbpf_num_possible_cpus()));
  for (__u32 slot = 0; slot < sums.size(); ++slot) {
    if (bpf_map_lookup_elem(map_.get(), &slot, values.data()) != 0) {
      // A probe without the later slots counts nothing there.
      if (errno == ENOENT && slot >= ORVANE_BASIC_COUNTER_SLOTS) break;
      // A basic slot that is missing, or an error other than ENOENT, voids the whole result rather
      // than returning partial sums.
      return std::nullopt;
    }
    // Values of 3 and 4 on two CPUs make 7 for the slot.
    for (const auto v : values) sums[slot] += v;
  }
  return sums;
}

std::optional<CounterSums> probe_counters(const std::string& ns, const std::string& iface,
                                          std::string& error) {
  const auto held = HeldCounters::open(ns, iface, error);
  // open has already filled `error`; only a failed read needs its own text.
  if (!held) return std::nullopt;
  auto sums = held->read();
  if (!sums) error = "cannot read COUNTERS";
  return sums;
}

}  // namespace orvane::test
