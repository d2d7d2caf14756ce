#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

// Kernel and network tests need root. Elsewhere they skip with a reason; under CI (CI set)
// a skip would hide a failure, so it fails instead.
#define ORVANE_REQUIRE_ROOT()                                                        \
  do {                                                                               \
    if (geteuid() != 0) {                                                            \
      if (std::getenv("CI") != nullptr) FAIL() << "kernel test needs root under CI"; \
      GTEST_SKIP() << "kernel test needs root";                                      \
    }                                                                                \
  } while (0)
