#pragma once

// The kernel capture module.
#include "capture/decode.hpp"
#include "capture/event.hpp"
