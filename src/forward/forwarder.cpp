#include "forward/forwarder.hpp"

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <optional>
#include <random>
#include <string_view>
#include <utility>

#include "common/wake.hpp"
#include "forward/curl_handles.hpp"
#include "forward/gate_url.hpp"
#include "forward/reactor.hpp"
#include "forward/request.hpp"
#include "forward/window_size.hpp"
#include "logging/log.hpp"

// The window of requests: the batches a flush hands out, the requests in flight (at most the
// window's size), and what ends them: an answer, a failure, or a stop that gives up. Through an
// outage it holds the events whose requests never left, tries the collector one request at a
// time, and once it answers sends the held events first.
namespace orvane::forward {
namespace {

using Clock = std::chrono::steady_clock;

Error build_failure(std::string_view text) {
  return Error(std::string("libcurl client build failed: ").append(text));
}

// Pauses between tries of an unreachable collector: from the first to the last, doubling.
constexpr std::chrono::milliseconds kFirstTry{100};
constexpr std::chrono::milliseconds kLongestPause{5000};

// Whether a request that failed with `rc`, no byte of it having left, failed because the
// collector could not be reached: its name, its address, a connection or a TLS handshake. Such
// an event may wait for the collector and go out later without the collector seeing it twice.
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

// The events of one flush, kept until the last of their requests has ended.
struct Batch {
  std::vector<event::EbpfEvent> events;
  Counters counters;
  std::size_t next = 0;  // events handed to requests so far
  std::size_t open = 0;  // requests started and not ended
  bool summary = true;   // false once the batch was cut short: no "flush complete" for it
  bool held = false;     // the events held through an outage, sent when the collector is back
  bool spare = false;    // back among the spares
  bool done() const { return next == events.size() && open == 0; }
};

// Coroutines waiting for something of the window: woken all at once.
class Waiters {
 public:
  template <typename Token>
  auto wait(Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code)>(
        [this](auto handler) { waiting_.push_back(make_wake(std::move(handler), room_)); }, token);
  }
  void notify() {
    if (waiting_.empty()) return;
    std::vector<Wake> woken;
    woken.swap(waiting_);
    for (auto& w : woken) w();
    // Keeps the storage: the next wait appends without allocating.
    if (waiting_.empty()) {
      woken.clear();
      waiting_.swap(woken);
    }
  }

 private:
  std::vector<Wake> waiting_;
  std::shared_ptr<WakeRoom> room_ = make_wake_room();
};

}  // namespace

struct Forwarder::Engine : std::enable_shared_from_this<Engine> {
  // A request and what the window knows of it while it is in flight.
  struct Slot {
    std::unique_ptr<Request> request;
    Batch* batch = nullptr;  // while in flight
    std::size_t index = 0;   // of its event in the batch
    Clock::time_point started;
    bool try_of_outage = false;  // sent to see whether an unreachable collector is back
    WindowSize::Ticket ticket = 0;
  };

  Engine(const asio::any_io_executor& ex, std::string url_text, SigningKey signing_key,
         const ForwarderOptions& options)
      : executor(ex),
        gate_url(std::move(url_text)),
        key(std::move(signing_key)),
        max_in_flight(std::max<std::size_t>(options.max_in_flight, 1)),
        tls(options.tls),
        window(max_in_flight, options.adaptive),
        hold_limit(options.outage_hold),
        try_timer(ex) {
    stats->window.store(window.size(), std::memory_order_relaxed);
  }

  ~Engine() {
    // Out of the reactor before the handles go; the reactor then closes the connections.
    for (auto& s : slots) {
      if (s->batch != nullptr) reactor->remove(s->request->handle());
    }
    slots.clear();
  }

  asio::any_io_executor executor;
  std::string gate_url;
  SigningKey key;
  std::size_t max_in_flight;
  TlsFiles tls;
  std::unique_ptr<ForwardStats> stats = std::make_unique<ForwardStats>();
  WindowSize window;

  // The endpoint URL parsed once; null when it does not parse (every request then fails).
  UrlPtr url;
  std::string url_error;
  bool https = false;

  std::shared_ptr<CurlReactor> reactor;
  std::vector<std::unique_ptr<Slot>> slots;
  std::vector<Slot*> spare_slots;
  std::vector<std::unique_ptr<Batch>> batches;
  std::vector<Batch*> spare_batches;
  Batch* flushing = nullptr;  // the batch a running flush is handing out

  std::size_t in_flight = 0;
  std::uint64_t answered = 0;
  std::uint64_t abandons = 0;
  Waiters slot_free;
  Waiters idle_waiters;

  // Through an outage.
  std::size_t hold_limit;
  std::deque<event::EbpfEvent> hold;  // oldest first
  bool holding = false;               // the collector cannot be reached: events wait in `hold`
  bool sending_hold = false;          // the held events go out, ahead of newer ones
  Waiters hold_sent;
  std::string outage_cause;            // what the last try of the collector met
  std::uint64_t outage_held = 0;       // events held in this outage
  std::uint64_t outage_delivered = 0;  // of them, delivered since the collector came back
  std::uint64_t outage_dropped = 0;    // events dropped in it for want of room
  asio::steady_timer try_timer;
  bool try_due = false;  // a try of the collector is waiting for its time
  bool trying = false;   // a try is out
  std::chrono::milliseconds pause = kFirstTry;
  std::minstd_rand jitter{std::random_device{}()};

  // A request for the next event: a spare one, or a new one while the pool is smaller than the
  // window (never more are in flight). Null when a new one cannot be made.
  Slot* take_slot(CURLcode& rc) {
    if (!spare_slots.empty()) {
      Slot* s = spare_slots.back();
      spare_slots.pop_back();
      return s;
    }
    auto request = Request::make({.reactor = reactor.get(),
                                  .url = url.get(),
                                  .pipewait = max_in_flight > 1 && https,
                                  .tls = &tls},
                                 rc);
    if (!request) return nullptr;
    auto slot = std::make_unique<Slot>();
    slot->request = std::move(request);
    curl_easy_setopt(slot->request->handle(), CURLOPT_PRIVATE, slot.get());
    spare_slots.reserve(slots.size() + 1);
    slots.push_back(std::move(slot));
    return slots.back().get();
  }

  Batch& take_batch() {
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
    b->spare = false;
    return *b;
  }

  void batch_step(Batch& b) {
    if (b.spare || !b.done()) return;
    if (b.summary) log_flush_summary(b.counters);
    if (b.held && b.summary) {
      outage_delivered += b.counters.sent + b.counters.blocked;
      log_resumed();
    }
    b.spare = true;
    spare_batches.push_back(&b);
  }

  // Encodes and signs the event at `index` of `b` into a request and sends it; the encoding's
  // failure otherwise, with nothing sent.
  Status send(Batch& b, std::size_t index, bool try_of_outage = false) {
    CURLcode rc = CURLE_OK;
    Slot* s = take_slot(rc);
    if (s == nullptr) {
      // No request for it: this event fails alone, like a request that could not be sent.
      stats->record(handle_response(TransportFailure{curl_easy_strerror(CURLE_OUT_OF_MEMORY)},
                                    b.events[index], b.counters),
                    std::chrono::nanoseconds(0));
      batch_step(b);
      return {};
    }
    Request& r = *s->request;
    if (Status encoded = encode_event_body(b.events[index], r.body()); !encoded) {
      spare_slots.push_back(s);
      return encoded;
    }
    sign_body(key, r.body(), r.signature());
    s->try_of_outage = try_of_outage;
    start(*s, b, index);
    return {};
  }

  // Sends the event at `index` of `b`, whose body and signature are in `s`'s request.
  void start(Slot& s, Batch& b, std::size_t index) {
    s.batch = &b;
    s.index = index;
    s.started = Clock::now();
    ++b.open;
    ++in_flight;
    stats->in_flight.store(in_flight, std::memory_order_relaxed);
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

  // A transfer has ended in the reactor.
  void done(CURL* handle, CURLcode rc) {
    Slot* s = nullptr;
    curl_easy_getinfo(handle, CURLINFO_PRIVATE, &s);
    Request& r = *s->request;
    const Outcome result = r.outcome(rc);
    const auto* response = std::get_if<HttpResponse>(&result);
    const bool never_left = response == nullptr && r.nothing_sent() && unreachable(rc);
    if (s->try_of_outage) trying = false;
    if (response != nullptr) {
      if (response->status == 429 || response->status == 503) {
        window.pushed_back(s->ticket);
      } else {
        window.answered(s->ticket, r.first_byte_to_answer());
      }
    } else if (never_left || rc == CURLE_OPERATION_TIMEDOUT) {
      window.pushed_back(s->ticket);
    }
    stats->window.store(window.size(), std::memory_order_relaxed);

    if (never_left && hold_limit > 0) {
      hold_event(*s, std::get<TransportFailure>(result).text);
      return;
    }
    const bool was_try = s->try_of_outage;
    const RequestOutcome ended = end(*s, result);
    if (was_try && (ended == RequestOutcome::Sent || ended == RequestOutcome::Blocked)) {
      ++outage_delivered;
    }
    // Any answer says the collector is back; a try whose bytes left and then failed does not.
    if (response != nullptr && holding) {
      collector_back();
    } else if (was_try && holding) {
      try_later(false);
    }
  }

  // --- through an outage ---------------------------------------------------------------------

  // The event of `s` never left and the collector cannot be reached: it waits in the hold, or is
  // dropped as today when the hold is full.
  void hold_event(Slot& s, std::string_view cause) {
    Batch& b = *s.batch;
    event::EbpfEvent& e = b.events[s.index];
    outage_cause.assign(cause);
    if (!holding) begin_outage();
    const bool was_try = s.try_of_outage;
    if (hold.size() < hold_limit) {
      // A try's event was held before: back to the front, in its place.
      if (was_try) {
        hold.push_front(std::move(e));
      } else {
        hold.push_back(std::move(e));
        ++outage_held;
      }
      stats->held.store(hold.size(), std::memory_order_relaxed);
    } else {
      drop_held(e, b.counters);
    }
    release(s);
    if (was_try) try_later(true);
  }

  // No room in the hold: handled as without one, with the outage's cause as the failure.
  void drop_held(const event::EbpfEvent& e, Counters& counters) {
    stats->record(handle_response(TransportFailure{outage_cause}, e, counters),
                  std::chrono::nanoseconds(0));
    ++outage_dropped;
    stats->hold_dropped.fetch_add(1, std::memory_order_relaxed);
  }

  // Takes an event handed over while the collector cannot be reached. The place of a try's
  // event stays free for it.
  void hold_new(event::EbpfEvent& e, Counters& counters) {
    if (hold.size() + (trying ? 1 : 0) < hold_limit) {
      hold.push_back(std::move(e));
      ++outage_held;
      stats->held.store(hold.size(), std::memory_order_relaxed);
    } else {
      drop_held(e, counters);
    }
  }

  void begin_outage() {
    holding = true;
    outage_held = 0;
    outage_delivered = 0;
    outage_dropped = 0;
    pause = kFirstTry;
    logging::event(logging::Level::Warn, logging::kMainTarget,
                   "OrvaneGate unreachable: holding events until it answers",
                   {{"cause", logging::Quoted{outage_cause}}, {"hold", std::uint64_t{hold_limit}}});
    try_later(false);
  }

  // The next try of the collector, after a pause that grows with every try that found it still
  // unreachable, with jitter so that sensors that lost the same collector do not try together.
  void try_later(bool longer) {
    if (longer) pause = std::min(pause * 2, kLongestPause);
    std::uniform_int_distribution<long> spread(pause.count() / 2, pause.count());
    try_due = true;
    try_timer.expires_after(std::chrono::milliseconds(spread(jitter)));
    try_timer.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
      const auto self = weak.lock();
      if (!self || ec) return;
      self->try_due = false;
      self->try_collector();
    });
  }

  // Sends the oldest held event, alone.
  void try_collector() {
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
      stats->record(
          handle_response(TransportFailure{describe(sent.error())}, b.events[0], b.counters),
          std::chrono::nanoseconds(0));
      batch_step(b);
      try_later(false);
    }
  }

  // An answer came: the held events go out, oldest first, ahead of newer ones.
  void collector_back() {
    holding = false;
    try_due = false;
    try_timer.cancel();
    pause = kFirstTry;
    if (hold.empty()) {
      log_resumed();
      return;
    }
    sending_hold = true;
    asio::co_spawn(executor, send_hold(weak_from_this()), asio::detached);
  }

  // Holds no reference to the engine while it waits: an engine that goes meanwhile takes the
  // waiting coroutine with it.
  static asio::awaitable<void> send_hold(std::weak_ptr<Engine> weak) {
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
            ++e.outage_held;
          }
          b.held = false;  // the new outage says how it went
          e.stats->held.store(e.hold.size(), std::memory_order_relaxed);
          b.events.resize(b.next);
          break;
        } else {
          const std::size_t index = b.next++;
          if (Status sent = e.send(b, index); !sent) {
            e.stats->record(handle_response(TransportFailure{describe(sent.error())},
                                            b.events[index], b.counters),
                            std::chrono::nanoseconds(0));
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

  // Once the held events have gone out: how the outage went.
  void log_resumed() {
    logging::event(
        logging::Level::Info, logging::kMainTarget, "OrvaneGate answers again",
        {{"held", outage_held}, {"delivered", outage_delivered}, {"dropped", outage_dropped}});
  }

  // The request's outcome is known: classify and log it, and free its place in the window.
  RequestOutcome end(Slot& s, const Outcome& result) {
    Batch& b = *s.batch;
    const RequestOutcome classified = handle_response(result, b.events[s.index], b.counters);
    stats->record(classified, Clock::now() - s.started);
    if (const auto* response = std::get_if<HttpResponse>(&result);
        response != nullptr &&
        (response->body_complete || response->status < 200 || response->status > 299)) {
      ++answered;
    }
    release(s);
    return classified;
  }

  void release(Slot& s) {
    Batch& b = *s.batch;
    s.batch = nullptr;
    spare_slots.push_back(&s);
    --b.open;
    --in_flight;
    batch_step(b);
    // After the batch's summary: a reader that sees the gauge drop sees the line written.
    stats->in_flight.store(in_flight, std::memory_order_release);
    slot_free.notify();
    if (in_flight == 0) idle_waiters.notify();
  }

  bool idle() const { return in_flight == 0 && hold.empty() && !sending_hold; }
};

Forwarder::Forwarder(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
Forwarder::Forwarder(Forwarder&&) noexcept = default;
Forwarder& Forwarder::operator=(Forwarder&&) noexcept = default;
Forwarder::~Forwarder() = default;

Result<Forwarder> Forwarder::new_(const asio::any_io_executor& executor, std::string gate_url,
                                  std::string hmac_secret, ForwarderOptions options) {
  // Once per process, before the first handle; later calls see the first result.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return build_failure(curl_easy_strerror(global));

  auto key = SigningKey::new_(hmac_secret);
  if (!key) return build_failure(describe(key.error()));

  auto engine =
      std::make_shared<Engine>(executor, std::move(gate_url), std::move(key).value(), options);
  Engine& e = *engine;
  auto reactor = CurlReactor::make(
      executor, e.max_in_flight, [weak = std::weak_ptr<Engine>(engine)](CURL* handle, CURLcode rc) {
        if (const auto self = weak.lock()) self->done(handle, rc);
      });
  if (!reactor) return build_failure(reactor.error().message());
  e.reactor = std::move(*reactor);

  // The URL is parsed once here, strictly: without a scheme libcurl would guess "http" and send
  // the event somewhere. A URL that does not parse is not an error yet; every request made with
  // it fails instead. The base URL must parse on its own too: libcurl skips the slashes after
  // the scheme, so "http://" followed by "/kernel-event" reads as a host named "kernel-event".
  const std::string endpoint = event_endpoint_url(e.gate_url);
  e.url.reset(curl_url());
  if (!e.url) return build_failure(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  CURLUcode uc = curl_url_set(e.url.get(), CURLUPART_URL, e.gate_url.c_str(), 0);
  if (uc == CURLUE_OK) uc = curl_url_set(e.url.get(), CURLUPART_URL, endpoint.c_str(), 0);
  const std::optional<std::string_view> problem = gate_url_problem(e.gate_url);
  if (uc != CURLUE_OK || problem) {
    e.url.reset();
    e.url_error = std::string(curl_easy_strerror(CURLE_URL_MALFORMAT))
                      .append(": ")
                      .append(uc != CURLUE_OK ? curl_url_strerror(uc) : *problem);
  } else {
    char* scheme = nullptr;
    if (curl_url_get(e.url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      e.https = std::string_view(scheme) == "https";
    }
    curl_free(scheme);
  }

  // The first request now, so a client that cannot be built fails here.
  CURLcode rc = CURLE_OK;
  Engine::Slot* first = e.take_slot(rc);
  if (first == nullptr) return build_failure(curl_easy_strerror(rc));
  e.spare_slots.push_back(first);

  return Forwarder(std::move(engine));
}

asio::awaitable<Status> Forwarder::flush() {
  Engine& e = *engine_;
  if (buffer_.empty()) co_return Status{};
  // Held events go out ahead of newer ones.
  while (e.sending_hold) co_await e.hold_sent.wait(asio::use_awaitable);
  // Take the whole batch without copying events; the pending list gets a spent batch's storage
  // back.
  Batch& b = e.take_batch();
  std::swap(b.events, buffer_);
  e.flushing = &b;
  const std::uint64_t abandons = e.abandons;
  while (b.next < b.events.size()) {
    if (e.holding) {
      // The collector cannot be reached: nothing is tried but the outage's own tries.
      for (; b.next < b.events.size(); ++b.next) e.hold_new(b.events[b.next], b.counters);
      e.batch_step(b);
      break;
    }
    while (e.in_flight >= e.window.size()) {
      co_await e.slot_free.wait(asio::use_awaitable);
      if (e.abandons != abandons) co_return Status{};
    }
    if (e.holding) continue;
    const std::size_t index = b.next++;
    if (Status sent = e.send(b, index); !sent) {
      e.flushing = nullptr;
      b.summary = false;
      b.next = b.events.size();
      e.batch_step(b);
      co_return std::move(sent).error().context("serialize event");
    }
  }
  e.flushing = nullptr;
  // Strictly sequential: the flush ends with its batch. With a window, it ends once the window
  // has room again, so that a full window keeps the loop from taking events. While the collector
  // cannot be reached, nothing waits for the try that is out.
  const auto busy = [&e] { return e.max_in_flight == 1 ? 1 : e.window.size(); };
  while (!e.holding && e.in_flight >= busy()) {
    co_await e.slot_free.wait(asio::use_awaitable);
    if (e.abandons != abandons) co_return Status{};
  }
  co_return Status{};
}

asio::awaitable<void> Forwarder::idle() {
  while (!engine_->idle()) co_await engine_->idle_waiters.wait(asio::use_awaitable);
}

std::size_t Forwarder::in_flight() const { return engine_->in_flight; }

std::uint64_t Forwarder::answered() const { return engine_->answered; }

Ended Forwarder::ended() const { return engine_->stats->ended(); }

std::size_t Forwarder::abandon() {
  Engine& e = *engine_;
  std::size_t dropped = buffer_.size() + e.hold.size();
  buffer_.clear();
  e.hold.clear();
  e.stats->held.store(0, std::memory_order_relaxed);
  e.holding = false;
  e.try_due = false;
  e.trying = false;
  e.try_timer.cancel();
  if (e.flushing != nullptr) {
    Batch& b = *e.flushing;
    dropped += b.events.size() - b.next;
    b.next = b.events.size();
    b.summary = false;
    e.flushing = nullptr;
    e.batch_step(b);  // a batch with no request open goes back to the spares now
  }
  for (auto& s : e.slots) {
    if (s->batch == nullptr) continue;
    e.reactor->remove(s->request->handle());
    s->batch->summary = false;
    ++dropped;
    e.release(*s);
  }
  ++e.abandons;
  e.slot_free.notify();
  if (e.sending_hold) {
    e.sending_hold = false;
    e.hold_sent.notify();
  }
  e.idle_waiters.notify();
  return dropped;
}

const std::string& Forwarder::gate_url() const { return engine_->gate_url; }

const ForwardStats& Forwarder::stats() const { return *engine_->stats; }

}  // namespace orvane::forward
