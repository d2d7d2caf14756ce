#pragma once

#include <chrono>
#include <functional>

namespace orvane::test {

// What a wait does between two checks for at most the time it is given: sleep, or read the
// output of the children it runs so that they never block on a full pipe.
using Pause = std::function<void(std::chrono::milliseconds)>;

// Checks `done` until it holds (true) or `timeout` has passed (false, after one last check).
// Between checks `pause` spends up to `step` (by default it sleeps). A condition that must not
// come true is checked the same way: EXPECT_FALSE(wait_until(happened, 200ms)).
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(20),
                const Pause& pause = {});

}  // namespace orvane::test
