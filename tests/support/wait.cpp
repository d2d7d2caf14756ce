/*
 * Polls a condition until a deadline on the steady clock, which changes of the system time do not
 * move.
 */
#include "support/wait.hpp"

#include <algorithm>
#include <thread>

namespace orvane::test {

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step, const Pause& pause) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  while (!done()) {
    // Rounded up, so that 0.4 ms left still gives a pause of 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) return done();
    const auto spend = std::min(step, left);
    if (pause) {
      pause(spend);
    } else {
      std::this_thread::sleep_for(spend);
    }
  }
  return true;
}

}  // namespace orvane::test
