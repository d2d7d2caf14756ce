#include "forward/window_size.hpp"

#include <algorithm>

namespace orvane::forward {

WindowSize::WindowSize(std::size_t ceiling, bool adaptive)
    : ceiling_(std::max<std::size_t>(ceiling, 1)),
      adaptive_(adaptive),
      size_(adaptive ? 1 : std::max<std::size_t>(ceiling, 1)) {}

WindowSize::Ticket WindowSize::started(std::size_t in_flight) {
  if (in_flight >= size_) round_full_ = true;
  return next_ticket_++;
}

void WindowSize::answered(Ticket ticket, Duration took, Clock::time_point now) {
  if (!adaptive_) return;
  // A stale quickest gives way to what is measured now.
  if (took <= quickest_ || now - quickest_at_ > kQuickestKept) {
    quickest_ = took;
    quickest_at_ = now;
  }
  if (ticket < recovered_from_) return;
  round_sum_ += took;
  if (++round_answers_ >= round_target_) end_round(now);
}

void WindowSize::pushed_back(Ticket ticket) {
  if (!adaptive_) return;
  fast_growth_ = false;
  judging_halving_ = false;
  if (ticket < recovered_from_) return;
  halve();
}

void WindowSize::refused(Ticket ticket) {
  if (!adaptive_ || ticket < recovered_from_) return;
  ++round_refused_;
  if (++round_answers_ >= round_target_) end_round(Clock::now());
}

void WindowSize::end_round(Clock::time_point now) {
  if (round_refused_ * kRefusedShare > round_answers_) {
    fast_growth_ = false;
    judging_halving_ = false;
    halve();
    return;
  }
  const std::size_t timed = round_answers_ - round_refused_;
  if (timed == 0) {
    begin_round();
    return;
  }
  const double mean = static_cast<double>(round_sum_.count()) / static_cast<double>(timed);
  if (judging_halving_) {
    judging_halving_ = false;
    if (mean > kNoRelief * mean_before_halving_) {
      quickest_ = Duration(static_cast<Duration::rep>(mean));
      quickest_at_ = now;
      size_ = std::max(size_, size_before_halving_);
      begin_round();
      return;
    }
  }
  const double quickest = static_cast<double>(quickest_.count());
  if (mean > kMuchSlower * quickest) {
    fast_growth_ = false;
    judging_halving_ = true;
    mean_before_halving_ = mean;
    size_before_halving_ = size_;
    halve();
    return;
  }
  if (round_full_) {
    if (fast_growth_ && mean > kSlower * quickest) fast_growth_ = false;
    size_ = std::min(fast_growth_ ? size_ * 2 : size_ + 1, ceiling_);
  }
  begin_round();
}

void WindowSize::halve() {
  size_ = std::max<std::size_t>(size_ / 2, 1);
  recovered_from_ = next_ticket_;
  begin_round();
}

void WindowSize::begin_round() {
  round_target_ = size_;
  round_answers_ = 0;
  round_refused_ = 0;
  round_sum_ = Duration{0};
  round_full_ = false;
}

}  // namespace orvane::forward
