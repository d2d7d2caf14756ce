#pragma once

#include <bpf/libbpf.h>

#include "capture/handles.hpp"

namespace orvane::test {

// The sensor's own owners of libbpf handles.
using capture::BpfObjectPtr;
using capture::PerfBufferPtr;
using capture::RingBufferPtr;

// Opens an object file without loading it; null on failure (errno set).
inline BpfObjectPtr open_bpf_object(const char* path) {
  return BpfObjectPtr(bpf_object__open_file(path, nullptr));
}

}  // namespace orvane::test
