#include "forward/window_size.hpp"

#include <algorithm>

namespace orvane::forward {

WindowSize::WindowSize(std::size_t ceiling, bool adaptive)
    : ceiling_(std::max<std::size_t>(ceiling, 1)),
      adaptive_(adaptive),
      size_(adaptive ? 1 : std::max<std::size_t>(ceiling, 1)),
      connections_(ceiling_) {}

WindowSize::Duration WindowSize::age_limit() const {
  if (!adaptive_ || quickest_ == Duration::max()) return Duration::max();
  const auto aged =
      Duration(static_cast<Duration::rep>(kAged * static_cast<double>(quickest_.count())));
  return std::max<Duration>(aged, kAgedAtLeast);
}

std::size_t WindowSize::cap(Clock::time_point now) {
  if (served_limit_ == 0) return ceiling_;
  const std::size_t more = now >= probe_at_ ? 1 : 0;
  connections_ = std::min(connection_limit_ + more, ceiling_);
  return std::min(served_limit_ + more, ceiling_);
}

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

void WindowSize::served(std::size_t served, Clock::time_point now) {
  if (!adaptive_ || served_limit_ == 0 || served <= connection_limit_) return;
  // The connection tried beyond the limit is served: the next may be tried at once.
  served_limit_ += served - connection_limit_;
  connection_limit_ = served;
  cap(now);
}

void WindowSize::aged(Ticket ticket, Duration age) {
  if (!adaptive_ || ticket < recovered_from_ || judging_halving_) return;
  halve_for_slowness(static_cast<double>(age.count()));
}

void WindowSize::connections_refused(std::size_t serving, std::size_t served,
                                     Clock::time_point now) {
  if (!adaptive_) return;
  connection_limit_ = std::max<std::size_t>(served, 1);
  served_limit_ = std::max(serving, connection_limit_);
  probe_at_ = now + kProbeAfter;
  fast_growth_ = false;
  judging_halving_ = false;
  size_ = std::min(size_, cap(now));
  recovered_from_ = next_ticket_;
  begin_round();
}

void WindowSize::halve_for_slowness(double mean) {
  fast_growth_ = false;
  judging_halving_ = true;
  mean_before_halving_ = mean;
  size_before_halving_ = size_;
  halve();
}

void WindowSize::end_round(Clock::time_point now) {
  // The share is judged over enough answers to tell one in kRefusedShare from one in ten: in a
  // small window a single 429 is already a large share of a round.
  share_answers_ += round_answers_;
  share_refused_ += round_refused_;
  const bool judged = share_answers_ >= kRefusedSample;
  // One more than the share allows: a collector that turns away one in ten is below it however
  // its 429s fall in the sample.
  const bool refused_much =
      judged && share_refused_ * kRefusedShare > share_answers_ + kRefusedShare;
  if (judged) share_answers_ = share_refused_ = 0;
  if (refused_much) {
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
      size_ = std::min(std::max(size_, size_before_halving_), cap(now));
      // At the slower time the same window delivers less (Little's law): it grows fast again
      // until the answers begin to slow.
      fast_growth_ = true;
      begin_round();
      return;
    }
  }
  const double quickest = static_cast<double>(quickest_.count());
  if (mean > kMuchSlower * quickest) {
    halve_for_slowness(mean);
    return;
  }
  if (round_full_) {
    if (fast_growth_ && mean > kSlower * quickest) fast_growth_ = false;
    size_ = std::min(fast_growth_ ? size_ * 2 : size_ + 1, cap(now));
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
