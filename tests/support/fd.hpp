#pragma once

#include "capture/handles.hpp"

namespace orvane::test {

// The sensor's own descriptor owner: one type for src/ and tests/.
using Fd = capture::UniqueFd;

}  // namespace orvane::test
