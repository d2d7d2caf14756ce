#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace orvane {

// The whole content of the file at `path`; on failure the system's description of the error.
Result<std::string> read_file(const std::string& path);

// The whole content of the regular file at `path`, holding at most `limit` bytes; `what` names
// the file in the refusal of a larger one ("a probe object"). Anything but a regular file is
// refused by its kind without being read, and opening never waits (a FIFO without a writer).
// A directory gives the system's "Is a directory", as reading it would.
Result<std::string> read_regular_file(const std::string& path, std::size_t limit,
                                      std::string_view what);

// Writes all of `text` to `fd`, retrying partial and interrupted writes. Returns 0, or the errno
// value of the write that failed.
int write_all(int fd, std::string_view text);

}  // namespace orvane
