#include "forward/window_size.hpp"

#include <algorithm>

namespace orvane::forward {

WindowSize::WindowSize(std::size_t ceiling, bool adaptive)
    : ceiling_(std::max<std::size_t>(ceiling, 1)),
      adaptive_(adaptive),
      size_(adaptive ? 1 : std::max<std::size_t>(ceiling, 1)) {}

void WindowSize::started(std::size_t in_flight) {
  if (in_flight >= size_) round_full_ = true;
}

void WindowSize::answered(Duration took, Clock::time_point now) {
  if (!adaptive_) return;
  if (now - quickest_at_ > kQuickestKept && round_quickest_ != Duration::max()) {
    // Forget the old quickest: the last round trip's stands in until a quicker one comes.
    quickest_ = round_quickest_;
    quickest_at_ = now;
  }
  if (took <= quickest_) {
    quickest_ = took;
    quickest_at_ = now;
  }
  round_sum_ += took;
  round_quickest_ = std::min(round_quickest_, took);
  if (++round_answers_ >= round_target_) end_round(now);
}

void WindowSize::pushed_back() {
  if (!adaptive_) return;
  fast_growth_ = false;
  if (round_halved_) return;
  // The requests still in flight belong to the same episode: the next round trip begins now
  // and halves no more.
  halve();
  begin_round();
  round_halved_ = true;
}

void WindowSize::end_round(Clock::time_point) {
  const double mean = static_cast<double>(round_sum_.count()) / static_cast<double>(round_answers_);
  const double quickest = static_cast<double>(quickest_.count());
  if (mean > kMuchSlower * quickest) {
    fast_growth_ = false;
    if (!round_halved_) halve();
  } else if (round_full_ && !round_halved_) {
    if (fast_growth_ && mean > kSlower * quickest) fast_growth_ = false;
    const std::size_t grown = fast_growth_ ? size_ * 2 : size_ + 1;
    size_ = std::min(grown, ceiling_);
  }
  begin_round();
}

void WindowSize::halve() { size_ = std::max<std::size_t>(size_ / 2, 1); }

void WindowSize::begin_round() {
  round_target_ = size_;
  round_answers_ = 0;
  round_sum_ = Duration{0};
  round_quickest_ = Duration::max();
  round_full_ = false;
  round_halved_ = false;
}

}  // namespace orvane::forward
