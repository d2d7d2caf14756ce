/*
 * Turns running totals of lost records into increments worth a log line: each timer tick fetches
 * the totals, subtracts what was already reported and logs the difference. The timer is armed
 * again after each report until its wait is cancelled or the object is gone. The object must be
 * owned by a shared_ptr, since the timer handler reaches it through a weak reference.
 */
#include "capture/losses.hpp"

#include "logging/log.hpp"

namespace orvane::capture {

std::optional<Losses> losses_so_far(const RingTallies& tallies, const CounterMap* counters) {
  if (counters != nullptr) {
    const auto counts = counters->read();
    if (!counts) return std::nullopt;
    return Losses{counts->packet.refused, counts->security.refused};
  }
  return Losses{tallies.packet.lost.load(std::memory_order_relaxed),
                tallies.security.lost.load(std::memory_order_relaxed)};
}

LossReport::LossReport(const asio::any_io_executor& executor,
                       std::shared_ptr<const RingTallies> tallies,
                       std::shared_ptr<const CounterMap> counters,
                       std::chrono::steady_clock::duration period, Losses already_reported)
    : timer_(executor),
      tallies_(std::move(tallies)),
      counters_(std::move(counters)),
      period_(period),
      before_(already_reported),
      reported_(already_reported) {}

void LossReport::start() {
  arm();
  if (suppression_) suppression_->start(timer_.get_executor());
}

void LossReport::stop() {
  timer_.cancel();
  if (suppression_) suppression_->stop();
}

void LossReport::arm() {
  timer_.expires_after(period_);
  timer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    const auto self = weak.lock();
    if (!self || ec) return;
    self->report_now();
    self->arm();
  });
}

Losses LossReport::report_now() {
  if (suppression_) suppression_->report();
  const auto total = losses_so_far(*tallies_, counters_.get());
  // A failed read leaves reported_ untouched, so the next report that succeeds covers this
  // interval too.
  if (!total) return {};
  // A count never goes back, unless the tallies are not those the runs before reported from.
  const auto after = [](std::uint64_t now, std::uint64_t then) {
    return now > then ? now - then : 0;
  };
  const Losses since{after(total->packet, reported_.packet),
                     after(total->security, reported_.security)};
  if (since.packet == 0 && since.security == 0) return since;
  // Adds the increments rather than storing the total, so a kind whose count fell keeps its mark:
  // with {100, 5} reported and {20, 8} read, `since` is {0, 3} and the mark becomes {100, 8}.
  reported_ = {reported_.packet + since.packet, reported_.security + since.security};
  logging::event(logging::Level::Warn, "records lost in the kernel rings",
                 {{"packet", since.packet}, {"security", since.security}});
  if (on_reported_) on_reported_(reported_);
  return since;
}

}  // namespace orvane::capture
