/*
 * Makes SIGUSR1 put the sensor's main context to sleep, and waits for the next signal after each
 * sleep until the returned object is destroyed.
 */
#include "support/sensor_hooks.hpp"

#include <signal.h>

#include <asio/signal_set.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace orvane::test {
namespace {

struct Hang {
  explicit Hang(const asio::any_io_executor& main) : signals(main, SIGUSR1) {
    const char* ms = std::getenv("ORVANE_TEST_HANG_MS");
    if (ms != nullptr) hang = std::chrono::milliseconds(std::stol(ms));
    wait();
  }
  void wait() {
    signals.async_wait([this](const asio::error_code& ec, int) {
      // Destroying the signal set cancels the wait with an error; `this` may be gone by then and
      // must not be touched.
      if (ec) return;
      std::this_thread::sleep_for(hang);  // on the main context, blocking it
      wait();
    });
  }
  asio::signal_set signals;
  std::chrono::milliseconds hang{3000};
};

}  // namespace

std::shared_ptr<void> install_sensor_hooks(const asio::any_io_executor& main) {
  return std::make_shared<Hang>(main);
}

}  // namespace orvane::test
