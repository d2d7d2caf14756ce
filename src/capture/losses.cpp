#include "capture/losses.hpp"

#include "logging/log.hpp"

namespace orvane::capture {

LossReport::LossReport(const asio::any_io_executor& executor,
                       std::shared_ptr<const CaptureTallies> tallies,
                       std::chrono::steady_clock::duration period)
    : timer_(executor), tallies_(std::move(tallies)), period_(period) {}

void LossReport::start() { arm(); }

void LossReport::stop() { timer_.cancel(); }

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
  const Losses total{tallies_->packet.lost.load(std::memory_order_relaxed),
                     tallies_->security.lost.load(std::memory_order_relaxed)};
  const Losses since{total.packet - reported_.packet, total.security - reported_.security};
  if (since.packet == 0 && since.security == 0) return since;
  reported_ = total;
  logging::event(logging::Level::Warn, logging::kCaptureTarget, "records lost in the kernel rings",
                 {{"packet", since.packet}, {"security", since.security}});
  return since;
}

}  // namespace orvane::capture
