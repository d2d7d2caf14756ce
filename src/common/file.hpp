#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace orvane {

// The whole content of the file at `path`; on failure the system's description of the error.
Result<std::string> read_file(const std::string& path);

// Writes all of `text` to `fd`, retrying partial and interrupted writes. Returns 0, or the errno
// value of the write that failed.
int write_all(int fd, std::string_view text);

}  // namespace orvane
