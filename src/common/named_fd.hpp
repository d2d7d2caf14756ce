#pragma once

#include <string>

#include "common/unique_fd.hpp"

namespace orvane {

// A descriptor with the name it is known by outside the process: the name a kernel object is
// kept under across a restart (in the service manager's store, or as a pin).
struct NamedFd {
  std::string name;
  UniqueFd fd;
};

}  // namespace orvane
