// The kernel's cost of one record written into a ring buffer, against the same record written
// into a perf event array: the default probe built both ways, timed by BPF_PROG_TEST_RUN (one
// CPU, no interface) on a UDP frame to a monitored port. The runs go in batches the rings take
// whole, and the rings are emptied between batches, so that every output succeeds (COUNTERS says
// whether one failed). Prints one JSON line of nanoseconds per run.
//
//   ring_cost RINGBUF.o PERF.o [RECORDS]
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/bpf.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "loaded_probe.hpp"

namespace {

constexpr std::uint16_t kMonitored = 8108;
// Small enough for a perf ring of 2 pages on one CPU (about 170 records of 40 bytes).
constexpr std::uint32_t kBatch = 100;

std::vector<std::uint8_t> udp_frame() {
  std::vector<std::uint8_t> b = {0x02,
                                 0,
                                 0,
                                 0,
                                 0,
                                 1,
                                 0x02,
                                 0,
                                 0,
                                 0,
                                 0,
                                 2,
                                 0x08,
                                 0x00,
                                 0x45,
                                 0,
                                 0,
                                 44,
                                 0,
                                 1,
                                 0,
                                 0,
                                 64,
                                 17,
                                 0,
                                 0,
                                 198,
                                 18,
                                 0,
                                 2,
                                 198,
                                 18,
                                 0,
                                 1,
                                 0x9C,
                                 0x40,
                                 kMonitored >> 8,
                                 kMonitored & 0xFF,
                                 0,
                                 24,
                                 0,
                                 0};
  b.resize(b.size() + 16, 0xAA);
  return b;
}

struct Probe : LoadedProbe {
  explicit Probe(const char* path) : LoadedProbe("ring_cost", path, kMonitored) {}

  // Packet records refused so far, summed over the CPUs.
  std::uint64_t refused() const {
    std::vector<std::uint64_t> per_cpu(static_cast<std::size_t>(libbpf_num_possible_cpus()));
    const std::uint32_t slot = 1;
    if (bpf_map_lookup_elem(map("COUNTERS"), &slot, per_cpu.data()) != 0) return ~0ull;
    std::uint64_t sum = 0;
    for (const std::uint64_t v : per_cpu) sum += v;
    return sum;
  }

  // Nanoseconds per run over `records` runs, as the kernel measured them.
  double cost(const std::vector<std::uint8_t>& frame, std::uint32_t records) const {
    double total = 0;
    for (std::uint32_t done = 0; done < records; done += kBatch) {
      LIBBPF_OPTS(bpf_test_run_opts, opts, .data_in = frame.data(),
                  .data_size_in = static_cast<__u32>(frame.size()), .repeat = kBatch);
      if (bpf_prog_test_run_opts(prog, &opts) != 0) {
        std::fprintf(stderr, "ring_cost: test run failed\n");
        std::exit(1);
      }
      total += static_cast<double>(opts.duration) * kBatch;
      if (ring != nullptr) ring_buffer__consume(ring);
      if (perf != nullptr) perf_buffer__consume(perf);
    }
    return total / records;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ring_cost RINGBUF.o PERF.o [RECORDS]\n");
    return 2;
  }
  const std::uint32_t records = argc > 3 ? static_cast<std::uint32_t>(std::stoul(argv[3])) : 200000;
  libbpf_set_print(nullptr);
  const Probe ring(argv[1]), perf(argv[2]);
  const auto frame = udp_frame();
  // Alternated, so that the machine's load falls on both alike.
  double ring_ns = 0, perf_ns = 0;
  for (int round = 0; round < 4; ++round) {
    ring_ns += ring.cost(frame, records / 4);
    perf_ns += perf.cost(frame, records / 4);
  }
  std::printf(
      "{\"records\": %u, \"ringbuf_ns\": %.1f, \"perf_ns\": %.1f, \"ringbuf_refused\": %llu, "
      "\"perf_refused\": %llu}\n",
      records, ring_ns / 4, perf_ns / 4, static_cast<unsigned long long>(ring.refused()),
      static_cast<unsigned long long>(perf.refused()));
  return 0;
}
