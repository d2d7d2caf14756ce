#pragma once

#include <bpf/libbpf.h>

#include <memory>

// Owners of libbpf's handles: a loaded object, a perf buffer and a ring buffer reader. Each frees
// its handle exactly once, when it goes. Descriptors have their owner in common/unique_fd.hpp.
namespace orvane::capture {

struct BpfObjectClose {
  void operator()(bpf_object* obj) const { bpf_object__close(obj); }
};
using BpfObjectPtr = std::unique_ptr<bpf_object, BpfObjectClose>;

struct PerfBufferFree {
  void operator()(perf_buffer* pb) const { perf_buffer__free(pb); }
};
using PerfBufferPtr = std::unique_ptr<perf_buffer, PerfBufferFree>;

struct RingBufferFree {
  void operator()(ring_buffer* rb) const { ring_buffer__free(rb); }
};
using RingBufferPtr = std::unique_ptr<ring_buffer, RingBufferFree>;

}  // namespace orvane::capture
