#pragma once

#include <string_view>

namespace orvane {

// The sensor's version, as the build names it (the project version of CMakeLists.txt).
std::string_view version();

}  // namespace orvane
