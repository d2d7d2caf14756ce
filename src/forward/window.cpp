/*
 * Carries one event at a time from its batch through a pooled slot to the collector and back.
 * send() encodes and signs the body, start() counts the request and hands it to the reactor, and
 * done() feeds the result to the adaptive window, then either holds the event or closes the
 * request. Closing goes through end(), which records the outcome, and release(), which returns
 * slot and batch to their spare lists and wakes waiters. Each start() must be matched by one
 * release(), or the batch's and the engine's open counts stay wrong.
 */
#include <algorithm>
#include <chrono>

#include "forward/engine.hpp"
#include "forward/response.hpp"

// The window of requests: the batches a flush hands out, the requests in flight (at most the
// window's size), and what ends them: an answer, a failure, or a stop that gives up.
namespace orvane::forward {

// Reuses the slot spared last, or makes one; null when no request could be made, and only then
// does `rc` matter.
Forwarder::Engine::Slot* Forwarder::Engine::take_slot(CURLcode& rc) {
  if (!spare_slots.empty()) {
    Slot* s = spare_slots.back();
    spare_slots.pop_back();
    return s;
  }
  auto request = make_request(rc);
  if (!request) return nullptr;
  auto slot = std::make_unique<Slot>();
  slot->request = std::move(request);
  curl_easy_setopt(slot->request->handle(), CURLOPT_PRIVATE, slot.get());
  // Room for every slot is set aside here, so putting one back in release() or send() never
  // allocates.
  spare_slots.reserve(slots.size() + 1);
  slots.push_back(std::move(slot));
  return slots.back().get();
}

std::unique_ptr<Request> Forwarder::Engine::make_request(CURLcode& rc) {
  return Request::make({.reactor = reactor.get(),
                        .url = url.get(),
                        .pipewait = max_in_flight > 1 && https,
                        .tls = &tls,
                        .watch_streams = https},
                       rc);
}

Batch& Forwarder::Engine::take_batch() {
  Batch* b = nullptr;
  if (!spare_batches.empty()) {
    b = spare_batches.back();
    spare_batches.pop_back();
  } else {
    batches.push_back(std::make_unique<Batch>());
    spare_batches.reserve(batches.size());
    b = batches.back().get();
  }
  b->events.clear();
  b->counters = {};
  b->next = 0;
  b->open = 0;
  b->summary = true;
  b->held = false;
  b->outage = {};
  b->spare = false;
  return *b;
}

void Forwarder::Engine::batch_step(Batch& b) {
  // Both send() and release() come here, and the flag keeps a finished batch from being listed
  // twice and then handed to two flushes.
  if (b.spare || !b.done()) return;
  if (b.summary) log_flush_summary(b.counters);
  if (b.held && b.summary) {
    // Blocked events count as delivered, since the collector answered for them: 5 sent and 1
    // blocked add 6.
    b.outage.delivered += b.counters.sent + b.counters.blocked;
    log_resumed(b.outage);
  }
  b.spare = true;
  spare_batches.push_back(&b);
}

void Forwarder::Engine::fail_alone(const event::EbpfEvent& e, Counters& counters,
                                   std::string_view why) {
  stats->record(handle_response(TransportFailure{why}, e, counters), std::chrono::nanoseconds(0));
}

Status Forwarder::Engine::send(Batch& b, std::size_t index, bool try_of_outage) {
  CURLcode rc = CURLE_OK;
  Slot* s = take_slot(rc);
  if (s == nullptr) {
    // No request for it: this event fails alone, like a request that could not be sent.
    fail_alone(b.events[index], b.counters, curl_easy_strerror(CURLE_OUT_OF_MEMORY));
    batch_step(b);
    return {};
  }
  Request& r = *s->request;
  if (Status encoded = encode_event_body(b.events[index], r.body()); !encoded) {
    // Nothing has been counted yet, so giving the slot back is all there is to undo.
    spare_slots.push_back(s);
    return encoded;
  }
  sign_body(key, r.body(), r.signature());
  s->try_of_outage = try_of_outage;
  start(*s, b, index);
  return {};
}

// Counts the request before anything can fail, so that the failures below can go through end()
// like a finished one. The batch may therefore already be spare when this returns.
void Forwarder::Engine::start(Slot& s, Batch& b, std::size_t index) {
  s.batch = &b;
  s.index = index;
  s.started = Clock::now();
  ++b.open;
  ++in_flight;
  stats->in_flight.store(in_flight, std::memory_order_relaxed);
  // The count includes this request: with a window of 4, the fourth one open marks the round as
  // full, which lets the window grow.
  s.ticket = window.started(in_flight);
  Request& r = *s.request;
  if (!url) {
    end(s, r.fail(url_error));
    return;
  }
  if (const auto failed = r.prepare()) {
    end(s, *failed);
    return;
  }
  if (const CURLMcode mc = reactor->add(r.handle()); mc != CURLM_OK) {
    end(s, r.fail(curl_multi_strerror(mc)));
  }
}

void Forwarder::Engine::done(CURL* handle, CURLcode rc) {
  Slot* s = nullptr;
  curl_easy_getinfo(handle, CURLINFO_PRIVATE, &s);
  Request& r = *s->request;
  const Outcome result = r.outcome(rc);
  const auto* response = std::get_if<HttpResponse>(&result);
  const Delivery delivery = judge(result, r.nothing_sent(), rc);
  if (s->try_of_outage) trying = false;
  if (response != nullptr) {
    if (response->status == 429 || response->status == 503) {
      window.refused(s->ticket);
    } else {
      // Any other status, a 500 included, is a timed answer to the window.
      window.answered(s->ticket, r.first_byte_to_answer());
    }
  } else if (delivery == Delivery::NotTaken || rc == CURLE_OPERATION_TIMEDOUT) {
    window.pushed_back(s->ticket);
  }
  stats->window.store(window.size(), std::memory_order_relaxed);

  // With a hold limit of 0 the event is not kept: it falls through to end() and is recorded as it
  // came out.
  if (delivery == Delivery::NotTaken && hold_limit > 0) {
    std::string_view cause;
    if (response != nullptr) {
      retry_after = r.retry_after();
      cause = status_cause.assign(status_text(response->status));
    } else {
      cause = std::get<TransportFailure>(result).text;
    }
    hold_event(*s, cause);
    return;
  }
  // Copied before end(), after which the slot is spare and may carry another request.
  const bool was_try = s->try_of_outage;
  if (delivery == Delivery::Hung && hold_limit > 0) {
    outage_cause.assign(std::get<TransportFailure>(result).text);
  }
  const RequestOutcome ended = end(*s, result);
  if (was_try && (ended == RequestOutcome::Sent || ended == RequestOutcome::Blocked)) {
    ++outage.delivered;
  }
  if (delivery == Delivery::Taken) {
    if (holding) collector_back();
  } else if (delivery == Delivery::Hung && hold_limit > 0 && !holding) {
    // Requests that cannot end would take every new event with them: new events wait instead.
    begin_outage();
  } else if (was_try && holding) {
    try_later(delivery == Delivery::Hung);
  }
}

RequestOutcome Forwarder::Engine::end(Slot& s, const Outcome& result) {
  Batch& b = *s.batch;
  // The event is read before release(), which may hand the batch back for reuse.
  const RequestOutcome classified =
      handle_response(result, b.events[s.index], b.counters, &on_block);
  stats->record(classified, Clock::now() - s.started);
  // A 200 whose body was cut short does not count as answered; a 503 cut short does.
  if (const auto* response = std::get_if<HttpResponse>(&result);
      response != nullptr &&
      (response->body_complete || response->status < 200 || response->status > 299)) {
    ++answered;
  }
  release(s);
  return classified;
}

void Forwarder::Engine::release(Slot& s) {
  Batch& b = *s.batch;
  s.batch = nullptr;
  // If no fresh request can be made, the slot keeps its old one and stays usable.
  if (s.request->attempted_again()) {
    CURLcode rc = CURLE_OK;
    if (auto fresh = make_request(rc)) {
      curl_easy_setopt(fresh->handle(), CURLOPT_PRIVATE, &s);
      s.request = std::move(fresh);
    }
  }
  spare_slots.push_back(&s);
  --b.open;
  --in_flight;
  batch_step(b);
  // After the batch's summary: a reader that sees the gauge drop sees the line written.
  stats->in_flight.store(in_flight, std::memory_order_release);
  // Woken last, so that a waiter finds the slot spare and the count already lowered.
  slot_free.notify();
  if (in_flight == 0) idle_waiters.notify();
}

}  // namespace orvane::forward
