#include "forward/outage_hold.hpp"

#include <utility>

#include "logging/log.hpp"

namespace orvane::forward {

using Clock = std::chrono::steady_clock;

bool unreachable(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return true;
    default:
      return false;
  }
}

Delivery judge(const Outcome& result, bool nothing_sent, CURLcode rc) {
  if (const auto* response = std::get_if<HttpResponse>(&result)) {
    const long status = response->status;
    // RFC 9110: the server did not process it, and says when to come back.
    if (status == 429 || status == 503) return Delivery::NotTaken;
    // An answer about the event itself: the collector is there and takes events.
    if ((status >= 200 && status <= 299) || status == 400 || status == 401 || status == 403 ||
        status == 404) {
      return Delivery::Taken;
    }
    // Anything else, 502 and 504 from a proxy above all, does not say whether it was taken.
    return Delivery::Unknown;
  }
  if (nothing_sent && unreachable(rc)) return Delivery::NotTaken;
  if (rc == CURLE_OPERATION_TIMEDOUT) return Delivery::Hung;
  return Delivery::Unknown;
}

OutageHold::OutageHold(const asio::any_io_executor& executor, std::size_t limit,
                       std::chrono::milliseconds reminder, ForwardStats& stats)
    : limit_(limit), reminder_(reminder), stats_(stats), timer_(executor) {}

bool OutageHold::keep(event::EbpfEvent& e, std::string_view cause, bool was_try) {
  cause_.assign(cause);
  if (!holding_) begin();
  stats_.requests_held.fetch_add(1, std::memory_order_relaxed);
  bool kept = false;
  if (events_.size() < limit_) {
    // A try's event was held before: back to the front, in its place.
    if (was_try) {
      events_.push_front(std::move(e));
    } else {
      events_.push_back(std::move(e));
      ++figures_.held;
    }
    publish();
    kept = true;
  } else {
    drop();
  }
  if (was_try) try_failed(true);
  return kept;
}

bool OutageHold::keep_new(event::EbpfEvent& e) {
  if (events_.size() + (trying_ ? 1 : 0) >= limit_) {
    drop();
    return false;
  }
  events_.push_back(std::move(e));
  ++figures_.held;
  publish();
  return true;
}

void OutageHold::hung(std::string_view cause) {
  cause_.assign(cause);
  if (!holding_) begin();
}

bool OutageHold::try_ready() {
  if (!holding_) return false;
  if (events_.empty()) {
    try_later(false);  // nothing to try with yet
    return false;
  }
  return true;
}

void OutageHold::take_try(event::EbpfEvent& out) {
  out = std::move(events_.front());
  events_.pop_front();
  publish();
  trying_ = true;
}

void OutageHold::try_failed(bool longer) {
  trying_ = false;
  if (holding_) try_later(longer);
}

bool OutageHold::back() {
  trying_ = false;
  if (!holding_) return false;
  holding_ = false;
  timer_.cancel();
  pause_.reset();
  if (events_.empty()) {
    log_resumed(figures_);
    return false;
  }
  return true;
}

void OutageHold::take_all(std::vector<event::EbpfEvent>& out) {
  out.reserve(out.size() + events_.size());
  while (!events_.empty()) {
    out.push_back(std::move(events_.front()));
    events_.pop_front();
  }
  publish();
}

void OutageHold::put_back(std::span<event::EbpfEvent> events) {
  for (auto i = events.rbegin(); i != events.rend(); ++i) {
    events_.push_front(std::move(*i));
    ++figures_.held;
  }
  publish();
}

std::size_t OutageHold::abandon() {
  const std::size_t dropped = events_.size();
  events_.clear();
  publish();
  holding_ = false;
  trying_ = false;
  timer_.cancel();
  return dropped;
}

void OutageHold::begin() {
  holding_ = true;
  figures_ = {};
  pause_.reset();
  began_ = Clock::now();
  last_warn_ = began_;
  logging::event(logging::Level::Warn, "OrvaneGate unreachable: holding events until it answers",
                 {{"cause", logging::Quoted{cause_}}, {"hold", std::uint64_t{limit_}}});
  try_later(false);
}

void OutageHold::remind() {
  const Clock::time_point now = Clock::now();
  if (now - last_warn_ < reminder_) return;
  last_warn_ = now;
  const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(now - began_);
  logging::event(logging::Level::Warn,
                 "OrvaneGate still unreachable: holding events until it answers",
                 {{"cause", logging::Quoted{cause_}},
                  {"held", std::uint64_t{events_.size()}},
                  {"dropped", figures_.dropped},
                  {"seconds", static_cast<std::uint64_t>(lasted.count())}});
}

void OutageHold::try_later(bool longer) {
  remind();
  const auto wait = pause_.next(longer, retry_after_, jitter_);
  retry_after_.reset();
  timer_.expires_after(wait);
  timer_.async_wait([this, owner = owner_](const asio::error_code& ec) {
    const auto alive = owner.lock();
    if (!alive || ec || !holding_) return;
    if (try_due_) try_due_();
  });
}

void OutageHold::drop() {
  ++figures_.dropped;
  stats_.hold_dropped.fetch_add(1, std::memory_order_relaxed);
}

void OutageHold::publish() { stats_.held.store(events_.size(), std::memory_order_relaxed); }

void OutageHold::log_resumed(const OutageFigures& figures) {
  logging::event(
      logging::Level::Info, "OrvaneGate answers again",
      {{"held", figures.held}, {"delivered", figures.delivered}, {"dropped", figures.dropped}});
}

}  // namespace orvane::forward
