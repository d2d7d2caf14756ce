#pragma once

#include <bpf/libbpf.h>

#include "common/c_handle.hpp"

// Owners of libbpf's handles: a loaded object, a perf buffer and a ring buffer reader.
// Descriptors have their owner in common/unique_fd.hpp.
namespace orvane::capture {

using BpfObjectPtr = CHandle<bpf_object, bpf_object__close>;
using PerfBufferPtr = CHandle<perf_buffer, perf_buffer__free>;
using RingBufferPtr = CHandle<ring_buffer, ring_buffer__free>;

}  // namespace orvane::capture
