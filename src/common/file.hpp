#pragma once

#include <string>

#include "common/error.hpp"

namespace orvane {

// The whole content of the file at `path`; on failure the system's description of the error.
Result<std::string> read_file(const std::string& path);

}  // namespace orvane
