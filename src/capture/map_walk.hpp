#pragma once

#include <bpf/bpf.h>

#include <cerrno>
#include <vector>

namespace orvane::capture {

// Calls `each(key, value)` for every element of the hash map `fd`, a chunk of elements per
// system call; false when the map cannot be read. Elements added or removed meanwhile may or may
// not be met, each at most once.
template <typename Key, typename Value, typename Each>
bool for_each_element(int fd, Each each) {
  constexpr __u32 kChunk = 1024;
  std::vector<Key> keys(kChunk);
  std::vector<Value> values(kChunk);
  __u32 position = 0;
  bool first = true;
  while (true) {
    __u32 count = kChunk;
    const int err = bpf_map_lookup_batch(fd, first ? nullptr : &position, &position, keys.data(),
                                         values.data(), &count, nullptr);
    const bool last = err != 0 && errno == ENOENT;
    if (err != 0 && !last) return false;
    for (__u32 i = 0; i < count; ++i) each(keys[i], values[i]);
    if (last) return true;
    first = false;
  }
}

}  // namespace orvane::capture
