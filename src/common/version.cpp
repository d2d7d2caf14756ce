#include "common/version.hpp"

namespace orvane {

// ORVANE_VERSION is defined for this file alone, so a new version rebuilds one file.
std::string_view version() { return ORVANE_VERSION; }

}  // namespace orvane
