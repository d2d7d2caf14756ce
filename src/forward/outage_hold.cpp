/*
 * Keeps events in a deque while the collector is unreachable and decides when one of them goes out
 * as a try. An ended request enters through ended(), which either holds the event and starts an
 * outage or counts how it finished. Each try is driven by one timer: its callback leads to
 * try_ready() and take_try(), and the try's result sets the next wait or closes the outage. The
 * counters in figures_ outlive holding_, since released events may still be out when the collector
 * answers.
 */
#include "forward/outage_hold.hpp"

#include <utility>

#include "logging/log.hpp"

namespace orvane::forward {

using Clock = std::chrono::steady_clock;

OutageHold::OutageHold(const asio::any_io_executor& executor, std::size_t limit,
                       std::chrono::milliseconds reminder, ForwardStats& stats)
    : limit_(limit), reminder_(reminder), stats_(stats), timer_(executor) {}

bool OutageHold::ended(const Ending& end, event::EbpfEvent& e, Batch::Origin origin,
                       std::string_view cause, std::optional<std::chrono::seconds> retry_after) {
  const bool was_try = origin == Batch::Origin::Try;
  // Held events were counted when they came; what comes back from them is no new arrival.
  const bool arrives = origin == Batch::Origin::Flush;
  if (end.delivery == Delivery::NotTaken && enabled()) {
    // Both are set before begin(), which logs cause_ and uses up retry_after_ for the first wait.
    cause_.assign(cause);
    retry_after_ = retry_after;
    if (!holding_) begin();
    stats_.requests_held.fetch_add(1, std::memory_order_relaxed);
    // Must follow begin(), which may zero figures_ and would lose this event.
    if (arrives) ++figures_.held;
    if (end.held) {
      if (was_try) {
        events_.push_front(std::move(e));
      } else {
        events_.push_back(std::move(e));
      }
      publish();
    } else {
      drop();  // no room: the event failed with the outage's cause
    }
    if (was_try) try_failed(true);
    return false;
  }
  if (!arrives) {
    const bool delivered =
        end.outcome == RequestOutcome::Sent || end.outcome == RequestOutcome::Blocked;
    ++(delivered ? figures_.delivered : figures_.failed);
  }
  bool send_held = false;
  if (end.delivery == Delivery::Taken) {
    if (holding_) send_held = back();
  } else {
    // Read before hung(), which may begin the outage and set its first wait; try_failed() would
    // then set that wait a second time.
    const bool was_holding = holding_;
    // Requests that cannot end would take every new event with them: new events wait instead.
    if (end.delivery == Delivery::Hung && enabled()) hung(cause);
    if (was_try && was_holding) try_failed(end.delivery == Delivery::Hung);
  }
  if (was_try) trying_ = false;
  log_if_over();
  return send_held;
}

bool OutageHold::keep_new(event::EbpfEvent& e) {
  ++figures_.held;
  // A try that is out still owns a place, as its event may return: with limit_ 3, two held and one
  // out, a new event is dropped.
  if (events_.size() + (trying_ ? 1 : 0) >= limit_) {
    drop();
    return false;
  }
  events_.push_back(std::move(e));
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

// Calling this with nothing held is undefined, as front() needs an element.
void OutageHold::take_try(event::EbpfEvent& out) {
  out = std::move(events_.front());
  events_.pop_front();
  publish();
  trying_ = true;
}

void OutageHold::failed_alone(Batch::Origin origin) {
  ++figures_.failed;
  if (origin == Batch::Origin::Try) try_failed(false);
  log_if_over();
}

void OutageHold::try_failed(bool longer) {
  trying_ = false;
  if (holding_) try_later(longer);
}

bool OutageHold::back() {
  trying_ = false;
  if (!holding_) return false;
  holding_ = false;
  // A wait that has already expired can't be cancelled; its callback finds holding_ false and does
  // nothing.
  timer_.cancel();
  pause_.reset();
  return !events_.empty();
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
  // Walks backwards to keep the order: A, B put before C goes B C, then A B C. limit_ is not
  // checked, so the deque can exceed it.
  for (auto i = events.rbegin(); i != events.rend(); ++i) events_.push_front(std::move(*i));
  publish();
}

std::size_t OutageHold::abandon() {
  const std::size_t dropped = events_.size();
  events_.clear();
  publish();
  holding_ = false;
  trying_ = false;
  line_due_ = false;
  figures_ = {};
  timer_.cancel();
  return dropped;
}

void OutageHold::begin() {
  holding_ = true;
  // An outage whose held events are still going out when the collector is lost again goes on:
  // its figures count those events once, and its line comes when all of them have ended.
  if (!std::exchange(line_due_, true)) figures_ = {};
  pause_.reset();
  began_ = Clock::now();
  // Keeps remind(), reached through try_later() below, from repeating this warning at once.
  last_warn_ = began_;
  logging::event(logging::Level::Warn, "OrvaneGate unreachable: holding events until it answers",
                 {{"cause", logging::Quoted{cause_}}, {"hold", std::uint64_t{limit_}}});
  try_later(false);
}

void OutageHold::remind() {
  const Clock::time_point now = Clock::now();
  // Checked only when a wait is set, so reminders can come later than reminder_ but not sooner.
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
  // The owner is locked before any member is read, because `this` may be gone by then. Without a
  // live owner from on_try(), no try comes due.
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

void OutageHold::log_if_over() {
  // With 5 held, 3 delivered, 1 failed and 1 dropped, pending() is 0 and the line is written once.
  if (holding_ || !line_due_ || figures_.pending() != 0) return;
  line_due_ = false;
  logging::event(logging::Level::Info, "OrvaneGate answers again",
                 {{"held", figures_.held},
                  {"delivered", figures_.delivered},
                  {"failed", figures_.failed},
                  {"dropped", figures_.dropped}});
}

}  // namespace orvane::forward
