#include "forward/engine.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include "forward/body.hpp"

namespace orvane::forward {

auto Forwarder::Engine::make(const asio::any_io_executor& executor, std::string gate_url,
                             Setup setup, const ForwarderOptions& options)
    -> Result<std::shared_ptr<Engine>> {
  auto engine = std::make_shared<Engine>(executor, std::move(gate_url), std::move(setup), options);
  Engine& e = *engine;
  const std::weak_ptr<Engine> weak = engine;
  auto reactor =
      CurlReactor::make(executor, e.window_.max_in_flight(), [weak](CURL* handle, CURLcode rc) {
        if (const auto self = weak.lock()) self->transfer_done(handle, rc);
      });
  if (!reactor) return std::move(reactor).error();
  // The first request now, so a client that cannot be built fails here.
  if (Status attached = e.window_.attach(std::move(*reactor), weak); !attached) {
    return std::move(attached).error();
  }
  e.window_.on_failed_again(
      [&e](RequestWindow::Slot& s, const TransportFailure& failure) { e.end(s, failure); });
  e.hold_.on_try(weak, [&e] { e.try_collector(); });
  if (e.hold_.enabled()) {
    // Requests that cannot end would take every new event with them: new events wait instead.
    e.window_.on_hang([&e](std::string_view cause) { e.hold_.hung(cause); });
  }
  return engine;
}

Forwarder::Engine::Engine(const asio::any_io_executor& executor, std::string gate_url, Setup setup,
                          const ForwarderOptions& options)
    : executor_(executor),
      gate_url_(std::move(gate_url)),
      key_(std::move(setup.key)),
      on_block_(std::move(setup.on_block)),
      window_(executor, std::move(setup.window), *stats_),
      hold_(executor, options.outage_hold, options.outage_reminder, *stats_) {}

void Forwarder::Engine::transfer_done(CURL* handle, CURLcode rc) {
  RequestWindow::Slot& s = RequestWindow::slot_of(handle);
  const std::optional<Outcome> outcome = s.request->finish(rc);
  if (!outcome) return;  // out again, on a full TLS handshake
  if (s.probe) {
    window_.end_probe(s, *outcome);
    return;
  }
  end(s, *outcome);
}

// Judged once; then each owner takes its part, in this order: the batch (its summary after its
// last event's line), the hold (the event it keeps, the outage's figures and its line after
// that summary), the window (the place freed last, so that a reader who sees the gauge drop
// sees every line written).
void Forwarder::Engine::end(RequestWindow::Slot& s, const Outcome& outcome) {
  Batch& b = *s.batch;
  event::EbpfEvent& e = b.event(s.index);
  const Batch::Origin origin = b.origin();
  const Ending ending =
      end_request(outcome, e, b.counters(), answers_, &on_block_, hold_.room_for(origin), cause_);
  // A batch that has ended goes back among the spares, its events untouched until it is taken
  // again: the hold may still move `e` in.
  batches_.ended(b);
  const bool back = hold_.ended(ending, e, origin, cause_, s.request->retry_after());
  window_.end(s, ending);
  if (back) send_held();
}

asio::awaitable<Status> Forwarder::Engine::flush(std::vector<event::EbpfEvent>& events) {
  // Held events go out ahead of newer ones.
  while (sending_held_ > 0) co_await held_sent_.wait(asio::use_awaitable);
  Batch& b = batches_.take(Batch::Origin::Flush);
  // The whole batch without copying events; the pending list gets a spent batch's storage back.
  std::swap(b.events(), events);
  const std::uint64_t generation = generation_;
  if (Status sent = co_await send(weak_from_this(), b, generation); !sent) co_return sent;
  // Strictly sequential: the flush ends with its batch. With a window, it ends once the window
  // has room again, so that a full window keeps the loop from taking events. While the collector
  // cannot be reached, nothing waits for the try that is out.
  const auto busy = [this] {
    return window_.max_in_flight() == 1 ? window_.in_flight() >= 1 : window_.full();
  };
  while (generation_ == generation && !hold_.holding() && busy()) {
    co_await window_.room().wait(asio::use_awaitable);
  }
  co_return Status{};
}

asio::awaitable<Status> Forwarder::Engine::send(std::weak_ptr<Engine> weak, Batch& b,
                                                std::uint64_t generation) {
  for (;;) {
    Waiters* room = nullptr;
    {
      const auto self = weak.lock();
      if (!self || self->generation_ != generation) co_return Status{};  // abandoned
      Engine& e = *self;
      if (b.origin() != Batch::Origin::Try && e.hold_.holding()) {
        // The collector cannot be reached: what has not left waits in the hold, in its order.
        if (b.origin() == Batch::Origin::Hold) {
          e.hold_.put_back(b.take_rest());
        } else {
          for (event::EbpfEvent& held : b.take_rest()) {
            // No room: handled as without a hold, with the outage's cause as the failure.
            if (!e.hold_.keep_new(held)) e.fail_alone(b, held, e.hold_.cause());
          }
        }
        break;
      }
      if (e.window_.full()) {
        room = &e.window_.room();
      } else {
        const std::optional<std::size_t> index = b.take_next();
        if (!index) break;
        if (Status sent = e.send_one(b, *index); !sent) {
          if (b.origin() == Batch::Origin::Flush) {
            b.cut_short();
            e.batches_.settle(b);
            co_return std::move(sent).error().context("serialize event");
          }
          // A held event was encoded once before; should it fail now, it fails alone.
          e.fail_alone(b, b.event(*index), describe(sent.error()));
        }
        continue;
      }
    }
    co_await room->wait(asio::use_awaitable);
  }
  const auto self = weak.lock();
  if (self && self->generation_ == generation) self->batches_.settle(b);
  co_return Status{};
}

Status Forwarder::Engine::send_one(Batch& b, std::size_t index) {
  CURLcode rc = CURLE_OK;
  RequestWindow::Slot* s = window_.take_slot(rc);
  if (s == nullptr) {
    // No request for it: this event fails alone, like a request that could not be sent.
    fail_alone(b, b.event(index), curl_easy_strerror(rc));
    return {};
  }
  Request& r = *s->request;
  if (Status encoded = encode_event_body(b.event(index), r.body()); !encoded) {
    window_.give_back(*s);
    return encoded;
  }
  sign_body(key_, r.body(), r.signature());
  b.started();
  if (const auto failed = window_.start(*s, b, index)) end(*s, *failed);
  return {};
}

void Forwarder::Engine::fail_alone(Batch& b, const event::EbpfEvent& e, std::string_view why) {
  stats_->record(handle_response(TransportFailure{why}, e, b.counters(), answers_),
                 std::chrono::nanoseconds(0));
  if (b.from_hold()) hold_.failed_alone(b.origin());
}

void Forwarder::Engine::try_collector() {
  if (!hold_.try_ready()) return;
  Batch& b = batches_.take(Batch::Origin::Try);
  b.events().emplace_back();
  hold_.take_try(b.events().back());
  // Through the window like any other request: never on top of a full one.
  asio::co_spawn(executor_, send(weak_from_this(), b, generation_), asio::detached);
}

void Forwarder::Engine::send_held() {
  Batch& b = batches_.take(Batch::Origin::Hold);
  hold_.take_all(b.events());
  ++sending_held_;
  asio::co_spawn(
      executor_,
      [](std::weak_ptr<Engine> weak, Batch& held,
         std::uint64_t generation) -> asio::awaitable<void> {
        co_await send(weak, held, generation);
        const auto self = weak.lock();
        if (!self || self->generation_ != generation) co_return;
        --self->sending_held_;
        self->held_sent_.notify();
      }(weak_from_this(), b, generation_),
      asio::detached);
}

asio::awaitable<void> Forwarder::Engine::idle() {
  while (window_.in_flight() != 0 || !hold_.empty() || sending_held_ != 0) {
    co_await window_.drained().wait(asio::use_awaitable);
  }
}

std::size_t Forwarder::Engine::abandon() {
  std::size_t dropped = hold_.abandon();
  dropped += batches_.abandon();
  dropped += window_.abandon();
  ++generation_;
  window_.room().notify();
  if (sending_held_ != 0) {
    sending_held_ = 0;
    held_sent_.notify();
  }
  window_.drained().notify();
  return dropped;
}

}  // namespace orvane::forward
