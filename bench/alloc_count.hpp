#pragma once

#include <cstdint>

namespace orvane::bench {

// Heap allocations so far, by thread (the process's main thread or any other) and by whether
// they happened inside libcurl's calls.
struct AllocCounts {
  std::uint64_t main_own = 0;
  std::uint64_t main_curl = 0;
  std::uint64_t other_own = 0;
  std::uint64_t other_curl = 0;
};

// Only in binaries linked with alloc_count.cpp.
AllocCounts alloc_counts();

}  // namespace orvane::bench
