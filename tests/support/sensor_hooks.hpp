#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>

// Test-only behaviour of orvane-sensor-hooks, a build of the sensor made for the tests alone
// (tests/CMakeLists.txt); the installed sensor has none of it.
namespace orvane::test {

// SIGUSR1 blocks the main context for ORVANE_TEST_HANG_MS milliseconds (default 3000), as a hung
// main loop would: the watchdog pings and /healthz must show it. Works while the result lives.
std::shared_ptr<void> install_sensor_hooks(const asio::any_io_executor& main);

}  // namespace orvane::test
