#include "support/probe_counters.hpp"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <vector>

#include "common/unique_fd.hpp"

namespace orvane::test {

std::optional<std::array<std::uint64_t, 4>> probe_counters(const std::string& ns,
                                                           const std::string& iface,
                                                           std::string& error) {
  // The program is found by interface, which only exists inside the namespace.
  const UniqueFd self(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
  const UniqueFd target(open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
  __u32 prog_id = 0;
  if (!self || !target || setns(target.get(), CLONE_NEWNET) != 0) {
    error = "cannot enter network namespace " + ns;
    return std::nullopt;
  }
  LIBBPF_OPTS(bpf_xdp_query_opts, query);
  if (bpf_xdp_query(static_cast<int>(if_nametoindex(iface.c_str())), 0, &query) == 0) {
    prog_id = query.prog_id ? query.prog_id : query.skb_prog_id;
  }
  setns(self.get(), CLONE_NEWNET);

  const UniqueFd prog(bpf_prog_get_fd_by_id(prog_id));
  if (!prog) {
    error = "no XDP program on " + iface;
    return std::nullopt;
  }
  __u32 map_ids[16] = {};
  bpf_prog_info info{};
  info.nr_map_ids = 16;
  info.map_ids = reinterpret_cast<__u64>(map_ids);
  __u32 len = sizeof info;
  if (bpf_obj_get_info_by_fd(prog.get(), &info, &len) != 0) {
    error = "cannot read the program's maps";
    return std::nullopt;
  }
  const int cpus = libbpf_num_possible_cpus();
  for (__u32 i = 0; i < info.nr_map_ids && i < 16; ++i) {
    const UniqueFd map(bpf_map_get_fd_by_id(map_ids[i]));
    if (!map) continue;
    bpf_map_info map_info{};
    __u32 map_len = sizeof map_info;
    if (bpf_obj_get_info_by_fd(map.get(), &map_info, &map_len) != 0 ||
        std::string(map_info.name) != "COUNTERS") {
      continue;
    }
    std::array<std::uint64_t, 4> sums{};
    std::vector<std::uint64_t> values(static_cast<std::size_t>(cpus));
    for (__u32 slot = 0; slot < sums.size(); ++slot) {
      if (bpf_map_lookup_elem(map.get(), &slot, values.data()) == 0) {
        for (const auto v : values) sums[slot] += v;
      }
    }
    return sums;
  }
  error = "the program has no COUNTERS map";
  return std::nullopt;
}

}  // namespace orvane::test
