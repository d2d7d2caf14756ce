#include "sensor_harness.hpp"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/netns.hpp"

namespace orvane::test {

std::vector<nlohmann::json> recorded_events(const std::string& record_path) {
  std::ifstream in(record_path);
  std::vector<nlohmann::json> bodies;
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(" body=");
    if (at != std::string::npos) bodies.push_back(nlohmann::json::parse(line.substr(at + 6)));
  }
  return bodies;
}

std::array<std::uint64_t, ORVANE_COUNTER_SLOTS> probe_counters(const std::string& ns) {
  std::array<std::uint64_t, ORVANE_COUNTER_SLOTS> sums{};
  const int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (self < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) {
    ADD_FAILURE() << "cannot enter " << ns;
    return sums;
  }
  __u32 prog_id = 0;
  LIBBPF_OPTS(bpf_xdp_query_opts, query);
  if (bpf_xdp_query(static_cast<int>(if_nametoindex(NetnsPair::kSensorIf)), 0, &query) == 0) {
    prog_id = query.prog_id ? query.prog_id : query.skb_prog_id;
  }
  setns(self, CLONE_NEWNET);
  close(self);
  close(target);
  const int prog = bpf_prog_get_fd_by_id(prog_id);
  if (prog < 0) {
    ADD_FAILURE() << "no XDP program on " << NetnsPair::kSensorIf;
    return sums;
  }
  __u32 map_ids[16] = {};
  bpf_prog_info info{};
  info.nr_map_ids = 16;
  info.map_ids = reinterpret_cast<__u64>(map_ids);
  __u32 len = sizeof info;
  bpf_obj_get_info_by_fd(prog, &info, &len);
  close(prog);
  const int cpus = libbpf_num_possible_cpus();
  for (__u32 i = 0; i < info.nr_map_ids && i < 16; ++i) {
    const int map = bpf_map_get_fd_by_id(map_ids[i]);
    bpf_map_info map_info{};
    __u32 map_len = sizeof map_info;
    bpf_obj_get_info_by_fd(map, &map_info, &map_len);
    if (std::string(map_info.name) == "COUNTERS") {
      std::vector<std::uint64_t> values(static_cast<std::size_t>(cpus));
      for (__u32 slot = 0; slot < ORVANE_COUNTER_SLOTS; ++slot) {
        if (bpf_map_lookup_elem(map, &slot, values.data()) == 0) {
          for (const auto v : values) sums[slot] += v;
        }
      }
    }
    close(map);
  }
  return sums;
}

std::vector<std::string> lines_with(std::string_view log, std::string_view needle) {
  std::vector<std::string> found;
  std::istringstream lines{std::string(log)};
  for (std::string line; std::getline(lines, line);) {
    if (line.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

FlushTotals flush_totals(std::string_view log) {
  static const std::regex summary(R"( INFO flush complete sent=(\d+) blocked=(\d+)$)");
  FlushTotals totals;
  for (const std::string& line : lines_with(log, " INFO flush complete ")) {
    std::smatch m;
    if (!std::regex_search(line, m, summary)) continue;
    totals.sent += std::stoull(m[1].str());
    totals.blocked += std::stoull(m[2].str());
    ++totals.lines;
  }
  return totals;
}

std::int64_t line_time_us(std::string_view line) {
  std::tm tm{};
  long micros = 0;
  const std::string head(line.substr(0, 27));
  if (std::sscanf(head.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6ldZ", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros) != 7) {
    return -1;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<std::int64_t>(timegm(&tm)) * 1'000'000 + micros;
}

}  // namespace orvane::test
