#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>

// How long to wait before the next try of a collector that cannot be reached: from kFirst,
// doubling with every try that found it still unreachable, never beyond kLongest; each wait
// between half and all of the pause, so that sensors that lost the same collector do not come
// back together. The collector's own Retry-After replaces the jittered wait, within kFirst and
// kLongest: a collector that keeps saying "0" is not tried in a tight loop.
namespace orvane::forward {

class TryPause {
 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration kFirst{100};
  static constexpr Duration kLongest{5000};

  // The wait before the next try; `longer` when the last try found the collector unreachable.
  template <typename Random>
  Duration next(bool longer, std::optional<std::chrono::seconds> retry_after, Random& random) {
    if (longer) pause_ = std::min(pause_ * 2, kLongest);
    if (retry_after) return std::clamp<Duration>(*retry_after, kFirst, kLongest);
    std::uniform_int_distribution<Duration::rep> spread(pause_.count() / 2, pause_.count());
    return Duration(spread(random));
  }
  // The collector answered: the next outage starts from the first pause.
  void reset() { pause_ = kFirst; }
  Duration pause() const { return pause_; }

 private:
  Duration pause_ = kFirst;
};

}  // namespace orvane::forward
