#pragma once

#include <bpf/libbpf.h>

#include <memory>

namespace orvane::test {

// libbpf handles owned by the tests.
struct BpfObjectClose {
  void operator()(bpf_object* obj) const { bpf_object__close(obj); }
};
using BpfObjectPtr = std::unique_ptr<bpf_object, BpfObjectClose>;

struct PerfBufferFree {
  void operator()(perf_buffer* pb) const { perf_buffer__free(pb); }
};
using PerfBufferPtr = std::unique_ptr<perf_buffer, PerfBufferFree>;

// Opens an object file without loading it; null on failure (errno set).
inline BpfObjectPtr open_bpf_object(const char* path) {
  return BpfObjectPtr(bpf_object__open_file(path, nullptr));
}

}  // namespace orvane::test
