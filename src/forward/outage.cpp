#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "forward/engine.hpp"
#include "logging/log.hpp"

// Through an outage: the events whose requests never left wait in the hold, one request at a
// time tries the collector after a growing pause, and once it answers the held events go out
// first, oldest first.
namespace orvane::forward {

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

void Forwarder::Engine::hold_event(Slot& s, std::string_view cause) {
  Batch& b = *s.batch;
  event::EbpfEvent& e = b.events[s.index];
  outage_cause.assign(cause);
  if (!holding) begin_outage();
  const bool was_try = s.try_of_outage;
  stats->requests_held.fetch_add(1, std::memory_order_relaxed);
  if (hold.size() < hold_limit) {
    // A try's event was held before: back to the front, in its place.
    if (was_try) {
      hold.push_front(std::move(e));
    } else {
      hold.push_back(std::move(e));
      ++outage.held;
    }
    stats->held.store(hold.size(), std::memory_order_relaxed);
  } else {
    drop_held(e, b.counters);
  }
  release(s);
  if (was_try) try_later(true);
}

void Forwarder::Engine::drop_held(const event::EbpfEvent& e, Counters& counters) {
  fail_alone(e, counters, outage_cause);
  ++outage.dropped;
  stats->hold_dropped.fetch_add(1, std::memory_order_relaxed);
}

void Forwarder::Engine::hold_new(event::EbpfEvent& e, Counters& counters) {
  if (hold.size() + (trying ? 1 : 0) < hold_limit) {
    hold.push_back(std::move(e));
    ++outage.held;
    stats->held.store(hold.size(), std::memory_order_relaxed);
  } else {
    drop_held(e, counters);
  }
}

void Forwarder::Engine::begin_outage() {
  holding = true;
  outage = {};
  pause.reset();
  outage_began = Clock::now();
  last_outage_warn = outage_began;
  logging::event(logging::Level::Warn, logging::kMainTarget,
                 "OrvaneGate unreachable: holding events until it answers",
                 {{"cause", logging::Quoted{outage_cause}}, {"hold", std::uint64_t{hold_limit}}});
  try_later(false);
}

void Forwarder::Engine::remind_outage() {
  const Clock::time_point now = Clock::now();
  if (now - last_outage_warn < outage_reminder) return;
  last_outage_warn = now;
  const auto lasted = std::chrono::duration_cast<std::chrono::seconds>(now - outage_began);
  logging::event(logging::Level::Warn, logging::kMainTarget,
                 "OrvaneGate still unreachable: holding events until it answers",
                 {{"cause", logging::Quoted{outage_cause}},
                  {"held", std::uint64_t{hold.size()}},
                  {"dropped", outage.dropped},
                  {"seconds", static_cast<std::uint64_t>(lasted.count())}});
}

void Forwarder::Engine::try_later(bool longer) {
  remind_outage();
  const auto wait = pause.next(longer, retry_after, jitter);
  retry_after.reset();
  try_due = true;
  try_timer.expires_after(wait);
  try_timer.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    const auto self = weak.lock();
    if (!self || ec) return;
    self->try_due = false;
    self->try_collector();
  });
}

void Forwarder::Engine::try_collector() {
  if (!holding) return;
  if (hold.empty()) {
    try_later(false);  // nothing to try with yet
    return;
  }
  Batch& b = take_batch();
  b.summary = true;
  b.events.push_back(std::move(hold.front()));
  hold.pop_front();
  stats->held.store(hold.size(), std::memory_order_relaxed);
  b.next = 1;
  trying = true;
  if (Status sent = send(b, 0, true); !sent) {
    trying = false;
    // It was encoded once before; should it fail now, it fails alone.
    fail_alone(b.events[0], b.counters, describe(sent.error()));
    batch_step(b);
    try_later(false);
  }
}

void Forwarder::Engine::collector_back() {
  holding = false;
  try_due = false;
  try_timer.cancel();
  pause.reset();
  if (hold.empty()) {
    log_resumed(outage);
    return;
  }
  sending_hold = true;
  asio::co_spawn(executor, send_hold(weak_from_this()), asio::detached);
}

asio::awaitable<void> Forwarder::Engine::send_hold(std::weak_ptr<Engine> weak) {
  Batch* batch = nullptr;
  std::uint64_t abandons = 0;
  {
    const auto self = weak.lock();
    if (!self) co_return;
    Engine& e = *self;
    if (e.hold.empty() || !e.sending_hold) {  // abandoned meanwhile
      e.sending_hold = false;
      e.hold_sent.notify();
      co_return;
    }
    Batch& b = e.take_batch();
    b.held = true;
    b.outage = e.outage;
    b.events.reserve(e.hold.size());
    while (!e.hold.empty()) {
      b.events.push_back(std::move(e.hold.front()));
      e.hold.pop_front();
    }
    e.stats->held.store(0, std::memory_order_relaxed);
    e.flushing = &b;
    batch = &b;
    abandons = e.abandons;
  }
  for (;;) {
    Waiters* room = nullptr;
    {
      const auto self = weak.lock();
      if (!self || self->abandons != abandons) co_return;  // abandon() ended the sending
      Engine& e = *self;
      Batch& b = *batch;
      if (b.next == b.events.size()) break;
      if (e.in_flight >= e.window.size()) {
        room = &e.slot_free;
      } else if (e.holding) {
        // Gone again: what has not left waits again, in its order, ahead of what came since.
        for (std::size_t i = b.events.size(); i > b.next; --i) {
          e.hold.push_front(std::move(b.events[i - 1]));
          ++e.outage.held;
        }
        b.held = false;  // the new outage says how it went
        e.stats->held.store(e.hold.size(), std::memory_order_relaxed);
        b.events.resize(b.next);
        break;
      } else {
        const std::size_t index = b.next++;
        if (Status sent = e.send(b, index); !sent) {
          e.fail_alone(b.events[index], b.counters, describe(sent.error()));
          e.batch_step(b);
        }
        continue;
      }
    }
    co_await room->wait(asio::use_awaitable);
  }
  const auto self = weak.lock();
  if (!self) co_return;
  self->flushing = nullptr;
  self->batch_step(*batch);
  self->sending_hold = false;
  self->hold_sent.notify();
}

void Forwarder::Engine::log_resumed(const OutageFigures& figures) {
  logging::event(
      logging::Level::Info, logging::kMainTarget, "OrvaneGate answers again",
      {{"held", figures.held}, {"delivered", figures.delivered}, {"dropped", figures.dropped}});
}

}  // namespace orvane::forward
