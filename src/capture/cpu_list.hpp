#pragma once

#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace orvane::capture {

inline constexpr std::string_view kOnlineCpusPath = "/sys/devices/system/cpu/online";

// A kernel CPU list such as "0-3,6" (surrounding white space ignored) as the numbers it names,
// in order. A bad entry fails with the entry as the error's text.
Result<std::vector<int>> parse_cpu_list(std::string_view text);

// Reads and parses the list of online CPUs.
Result<std::vector<int>> online_cpus(const char* path = kOnlineCpusPath.data());

}  // namespace orvane::capture
