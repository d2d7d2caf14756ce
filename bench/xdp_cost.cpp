// The probe's cost per packet, timed by the kernel with BPF_PROG_TEST_RUN on crafted frames (no
// interface, one CPU): the probe without the limit and the bans, the probe with them and its maps
// empty, the limit holding a source back, and a banned source's packets dropped. Prints one JSON
// line of nanoseconds per run (the kernel's average over REPEAT runs) per case.
//
//   xdp_cost PROBE.o BASELINE.o [REPEAT]
#include <arpa/inet.h>
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/bpf.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "loaded_probe.hpp"
#include "orvane_records.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint16_t kMonitored = 8108;
constexpr std::uint32_t kSource = 0xC6120002;  // 198.18.0.2

// An Ethernet + IPv4 + UDP frame with 16 bytes of payload from kSource to `port`.
Bytes udp_frame(std::uint16_t port) {
  Bytes b = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2, 0x08, 0x00};
  const auto put16 = [&](std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  };
  b.insert(b.end(), {0x45, 0});
  put16(20 + 8 + 16);
  put16(1);
  put16(0);
  b.insert(b.end(), {64, IPPROTO_UDP, 0, 0});
  put16(static_cast<std::uint16_t>(kSource >> 16));
  put16(static_cast<std::uint16_t>(kSource));
  put16(0xC612);
  put16(0x0001);
  put16(40000);
  put16(port);
  put16(8 + 16);
  put16(0);
  b.insert(b.end(), 16, 0xAA);
  return b;
}

std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

struct Probe : LoadedProbe {
  explicit Probe(const char* path) : LoadedProbe("xdp_cost", path, kMonitored) {}

  void set_limits(const orvane_limits& l) const {
    const std::uint32_t zero = 0;
    bpf_map_update_elem(map("LIMITS"), &zero, &l, BPF_ANY);
  }

  // Nanoseconds per run, as the kernel measured them.
  double cost(const Bytes& frame, std::uint32_t repeat, std::uint32_t* verdict = nullptr) const {
    bpf_test_run_opts opts{};
    opts.sz = sizeof opts;
    opts.data_in = frame.data();
    opts.data_size_in = static_cast<__u32>(frame.size());
    opts.repeat = repeat;
    if (bpf_prog_test_run_opts(prog, &opts) != 0) {
      std::fprintf(stderr, "xdp_cost: test run failed\n");
      std::exit(1);
    }
    if (ring != nullptr) ring_buffer__consume(ring);
    if (perf != nullptr) perf_buffer__consume(perf);
    if (verdict != nullptr) *verdict = opts.retval;
    return opts.duration;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: xdp_cost PROBE.o BASELINE.o [REPEAT]\n");
    return 2;
  }
  const std::uint32_t repeat = argc > 3 ? static_cast<std::uint32_t>(std::stoul(argv[3])) : 1000000;
  libbpf_set_print(nullptr);
  const Probe probe(argv[1]), baseline(argv[2]);
  const Bytes monitored = udp_frame(kMonitored), other = udp_frame(9);

  const double base_monitored = baseline.cost(monitored, repeat);
  const double base_other = baseline.cost(other, repeat);
  // Maps empty, as without --source-rate and --enforce-block.
  const double empty_monitored = probe.cost(monitored, repeat);
  const double empty_other = probe.cost(other, repeat);
  // Both on, the source not banned: every record passes through its bucket (held back after
  // the first few, as under a flood).
  orvane_limits limits{};
  limits.token_ns = 100'000'000;
  limits.burst_ns = 2'000'000'000;
  limits.bans = 1;
  limits.mask4 = 0xffffffff;
  std::memset(limits.mask6, 0xff, sizeof limits.mask6);
  probe.set_limits(limits);
  const double limited = probe.cost(monitored, repeat);
  // The same with the total budget on, the source known: its bucket, then the budget's.
  limits.total_token_ns = 1'000'000;
  limits.total_burst_ns = 1'000'000'000;
  probe.set_limits(limits);
  const double limited_total = probe.cost(monitored, repeat);
  // The source banned: every packet dropped.
  orvane_source key{};
  key.version = 4;
  const std::uint32_t be = htonl(kSource);
  std::memcpy(key.addr, &be, 4);
  const std::uint64_t until = monotonic_ns() + 3600'000'000'000u;
  bpf_map_update_elem(probe.map("BANNED_SOURCES"), &key, &until, BPF_ANY);
  std::uint32_t verdict = 0;
  const double banned = probe.cost(monitored, repeat, &verdict);
  if (verdict != XDP_DROP) {
    std::fprintf(stderr, "xdp_cost: the banned source was not dropped\n");
    return 1;
  }
  std::printf(
      "{\"repeat\": %u, \"base_monitored_ns\": %.1f, \"base_other_ns\": %.1f, "
      "\"empty_monitored_ns\": %.1f, \"empty_other_ns\": %.1f, \"limited_ns\": %.1f, "
      "\"limited_total_ns\": %.1f, "
      "\"banned_ns\": %.1f}\n",
      repeat, base_monitored, base_other, empty_monitored, empty_other, limited, limited_total,
      banned);
  return 0;
}
