#include "forward/engine.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <span>

namespace orvane::forward {

void Forwarder::Engine::done(CURL* handle, CURLcode rc) {
  RequestWindow::Slot& s = window.slot_of(handle);
  Request& r = *s.request;
  const Outcome result = r.outcome(rc);
  const auto* response = std::get_if<HttpResponse>(&result);
  const Delivery delivery = judge(result, r.nothing_sent(), rc);
  window.size_by(s, result, delivery, rc);
  const bool was_try = s.try_of_outage;

  if (delivery == Delivery::NotTaken && hold.enabled()) {
    std::string_view cause;
    if (response != nullptr) {
      hold.retry_after(r.retry_after());
      cause = status_cause.assign(status_text(response->status));
    } else {
      cause = std::get<TransportFailure>(result).text;
    }
    Batch& b = *s.batch;
    event::EbpfEvent& e = b.events[s.index];
    // No room: handled as without a hold, with the outage's cause as the failure.
    if (!hold.keep(e, cause, was_try)) window.fail_alone(e, b.counters, hold.cause());
    window.release(s);
    return;
  }
  const RequestOutcome ended = window.end(s, result);
  if (was_try && (ended == RequestOutcome::Sent || ended == RequestOutcome::Blocked)) {
    hold.delivered_by_try();
  }
  if (delivery == Delivery::Taken) {
    if (hold.holding()) collector_back();
    return;
  }
  const bool was_holding = hold.holding();
  // Requests that cannot end would take every new event with them: new events wait instead.
  if (delivery == Delivery::Hung && hold.enabled()) {
    hold.hung(std::get<TransportFailure>(result).text);
  }
  if (was_try && was_holding) hold.try_failed(delivery == Delivery::Hung);
}

void Forwarder::Engine::try_collector() {
  if (!hold.try_ready()) return;
  Batch& b = window.take_batch();
  b.events.emplace_back();
  hold.take_try(b.events.back());
  b.next = 1;
  if (Status sent = window.send(b, 0, true); !sent) {
    // It was encoded once before; should it fail now, it fails alone.
    window.fail_alone(b.events[0], b.counters, describe(sent.error()));
    window.batch_step(b);
    hold.try_failed(false);
  }
}

void Forwarder::Engine::collector_back() {
  if (!hold.back()) return;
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
    Batch& b = e.window.take_batch();
    b.held = true;
    b.outage = e.hold.figures();
    e.hold.take_all(b.events);
    e.window.flushing = &b;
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
      if (e.window.full()) {
        room = &e.window.room();
      } else if (e.hold.holding()) {
        // Gone again: what has not left waits again, in its order, ahead of what came since.
        e.hold.put_back(std::span(b.events).subspan(b.next));
        b.held = false;  // the new outage says how it went
        b.events.resize(b.next);
        break;
      } else {
        const std::size_t index = b.next++;
        if (Status sent = e.window.send(b, index); !sent) {
          e.window.fail_alone(b.events[index], b.counters, describe(sent.error()));
          e.window.batch_step(b);
        }
        continue;
      }
    }
    co_await room->wait(asio::use_awaitable);
  }
  const auto self = weak.lock();
  if (!self) co_return;
  self->window.flushing = nullptr;
  self->window.batch_step(*batch);
  self->sending_hold = false;
  self->hold_sent.notify();
}

}  // namespace orvane::forward
