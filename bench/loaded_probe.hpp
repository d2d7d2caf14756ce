#pragma once

// The default probe loaded for BPF_PROG_TEST_RUN, with one monitored port and its records going
// to real rings, as when running: the probe's ring buffer, or a perf event array's rings.

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/bpf.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

struct LoadedProbe {
  bpf_object* obj = nullptr;
  int prog = -1;
  ring_buffer* ring = nullptr;
  perf_buffer* perf = nullptr;

  // `tool` names the program in its errors; any error ends it.
  LoadedProbe(const char* tool, const char* path, std::uint16_t monitored) {
    obj = bpf_object__open_file(path, nullptr);
    if (obj == nullptr || bpf_object__load(obj) != 0) {
      std::fprintf(stderr, "%s: cannot load %s\n", tool, path);
      std::exit(1);
    }
    prog = bpf_program__fd(bpf_object__find_program_by_name(obj, "orvane_xdp"));
    const std::uint8_t one = 1;
    bpf_map_update_elem(map("MONITORED_PORTS"), &monitored, &one, BPF_ANY);
    if (bpf_map__type(bpf_object__find_map_by_name(obj, "EVENTS")) == BPF_MAP_TYPE_RINGBUF) {
      ring = ring_buffer__new(
          map("EVENTS"), [](void*, void*, std::size_t) { return 0; }, nullptr, nullptr);
    } else {
      perf = perf_buffer__new(
          map("EVENTS"), 2, [](void*, int, void*, __u32) {}, nullptr, nullptr, nullptr);
    }
    if (ring == nullptr && perf == nullptr) {
      std::fprintf(stderr, "%s: cannot open the rings of %s\n", tool, path);
      std::exit(1);
    }
  }
  LoadedProbe(const LoadedProbe&) = delete;
  LoadedProbe& operator=(const LoadedProbe&) = delete;
  ~LoadedProbe() {
    ring_buffer__free(ring);
    perf_buffer__free(perf);
    bpf_object__close(obj);
  }
  int map(const char* name) const { return bpf_object__find_map_fd_by_name(obj, name); }
};
