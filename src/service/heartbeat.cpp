/*
 * Re-arms a one-shot timer from its own handler, so beats, resent messages and watchdog pings
 * depend on the main context running.
 */
#include "service/heartbeat.hpp"

#include <algorithm>

namespace orvane::service {

Heartbeat::Heartbeat(const asio::any_io_executor& main, Health& health, Notifier& notifier)
    : health_(health), notifier_(notifier), period_(kPeriod), timer_(main) {
  if (const auto watchdog = notifier_.watchdog()) {
    // A 30 s watchdog gives a quarter of 7500 ms, a 500 ms period and a ping every 15 beats. The 1
    // ms floor keeps the divisor above zero.
    const auto quarter =
        std::max(std::chrono::duration_cast<std::chrono::milliseconds>(*watchdog / 4),
                 std::chrono::milliseconds(1));
    period_ = std::min(quarter, kPeriod);
    beats_per_ping_ = static_cast<unsigned>(quarter / period_);
  }
  tick();
}

Heartbeat::~Heartbeat() { timer_.cancel(); }

void Heartbeat::tick() {
  health_.beat();
  notifier_.resend();
  if (beats_++ % beats_per_ping_ == 0) notifier_.alive();
  timer_.expires_after(period_);
  // A handler already queued can still run after cancel, so it holds only a weak reference.
  timer_.async_wait([weak = weak_self_.get()](const asio::error_code& ec) {
    if (const auto self = weak.lock(); self && !ec) self->tick();
  });
}

}  // namespace orvane::service
