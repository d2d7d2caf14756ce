#include "forward/forwarder.hpp"

#include <asio/async_result.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "common/wake.hpp"
#include "forward/curl_handles.hpp"
#include "forward/gate_url.hpp"
#include "forward/reactor.hpp"
#include "forward/request.hpp"

// The window of requests: the batches a flush hands out, the requests in flight (at most the
// window's size), and what ends them: an answer, a failure, or a stop that gives up.
namespace orvane::forward {
namespace {

using Clock = std::chrono::steady_clock;

Error build_failure(std::string_view text) {
  return Error(std::string("libcurl client build failed: ").append(text));
}

// The events of one flush, kept until the last of their requests has ended.
struct Batch {
  std::vector<event::EbpfEvent> events;
  Counters counters;
  std::size_t next = 0;  // events handed to requests so far
  std::size_t open = 0;  // requests started and not ended
  bool summary = true;   // false once the batch was cut short: no "flush complete" for it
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
  };

  Engine(std::string url_text, SigningKey signing_key, std::size_t max)
      : gate_url(std::move(url_text)), key(std::move(signing_key)), max_in_flight(max) {}

  ~Engine() {
    // Out of the reactor before the handles go; the reactor then closes the connections.
    for (auto& s : slots) {
      if (s->batch != nullptr) reactor->remove(s->request->handle());
    }
    slots.clear();
  }

  std::string gate_url;
  SigningKey key;
  std::size_t max_in_flight;
  std::unique_ptr<ForwardStats> stats = std::make_unique<ForwardStats>();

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

  // A request for the next event: a spare one, or a new one while the pool is smaller than the
  // window (never more are in flight). Null when a new one cannot be made.
  Slot* take_slot(CURLcode& rc) {
    if (!spare_slots.empty()) {
      Slot* s = spare_slots.back();
      spare_slots.pop_back();
      return s;
    }
    auto request = Request::make(
        {.reactor = reactor.get(), .url = url.get(), .pipewait = max_in_flight > 1 && https}, rc);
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
    return *b;
  }

  void batch_step(Batch& b) {
    if (!b.done()) return;
    if (b.summary) log_flush_summary(b.counters);
    spare_batches.push_back(&b);
  }

  // Sends the event at `index` of `b`, whose body and signature are in `s`'s request.
  void start(Slot& s, Batch& b, std::size_t index) {
    s.batch = &b;
    s.index = index;
    s.started = Clock::now();
    ++b.open;
    ++in_flight;
    stats->in_flight.store(in_flight, std::memory_order_relaxed);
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
    end(*s, s->request->outcome(rc));
  }

  // The request's outcome is known: classify and log it, and free its place in the window.
  void end(Slot& s, const Outcome& result) {
    Batch& b = *s.batch;
    const RequestOutcome classified = handle_response(result, b.events[s.index], b.counters);
    stats->record(classified, Clock::now() - s.started);
    if (const auto* response = std::get_if<HttpResponse>(&result);
        response != nullptr &&
        (response->body_complete || response->status < 200 || response->status > 299)) {
      ++answered;
    }
    release(s);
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
};

Forwarder::Forwarder(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
Forwarder::Forwarder(Forwarder&&) noexcept = default;
Forwarder& Forwarder::operator=(Forwarder&&) noexcept = default;
Forwarder::~Forwarder() = default;

Result<Forwarder> Forwarder::new_(const asio::any_io_executor& executor, std::string gate_url,
                                  std::string hmac_secret, std::size_t max_in_flight) {
  // Once per process, before the first handle; later calls see the first result.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return build_failure(curl_easy_strerror(global));

  auto key = SigningKey::new_(hmac_secret);
  if (!key) return build_failure(describe(key.error()));

  auto engine = std::make_shared<Engine>(std::move(gate_url), std::move(key).value(),
                                         std::max<std::size_t>(max_in_flight, 1));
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
  // Take the whole batch without copying events; the pending list gets a spent batch's storage
  // back.
  Batch& b = e.take_batch();
  std::swap(b.events, buffer_);
  e.flushing = &b;
  const std::uint64_t abandons = e.abandons;
  while (b.next < b.events.size()) {
    while (e.in_flight >= e.max_in_flight) {
      co_await e.slot_free.wait(asio::use_awaitable);
      if (e.abandons != abandons) co_return Status{};
    }
    CURLcode rc = CURLE_OK;
    Engine::Slot* s = e.take_slot(rc);
    const std::size_t index = b.next++;
    if (s == nullptr) {
      // No request for it: this event fails alone, like a request that could not be sent.
      e.stats->record(handle_response(TransportFailure{curl_easy_strerror(CURLE_OUT_OF_MEMORY)},
                                      b.events[index], b.counters),
                      std::chrono::nanoseconds(0));
      e.batch_step(b);
      continue;
    }
    Request& r = *s->request;
    if (Status encoded = encode_event_body(b.events[index], r.body()); !encoded) {
      e.spare_slots.push_back(s);
      e.flushing = nullptr;
      b.summary = false;
      b.next = b.events.size();
      e.batch_step(b);
      co_return std::move(encoded).error().context("serialize event");
    }
    sign_body(e.key, r.body(), r.signature());
    e.start(*s, b, index);
  }
  e.flushing = nullptr;
  // Strictly sequential: the flush ends with its batch. With a window, it ends once the window
  // has room again, so that a full window keeps the loop from taking events.
  const std::size_t busy = e.max_in_flight == 1 ? 1 : e.max_in_flight;
  while (e.in_flight >= busy) {
    co_await e.slot_free.wait(asio::use_awaitable);
    if (e.abandons != abandons) co_return Status{};
  }
  co_return Status{};
}

asio::awaitable<void> Forwarder::idle() {
  while (engine_->in_flight > 0) co_await engine_->idle_waiters.wait(asio::use_awaitable);
}

std::size_t Forwarder::in_flight() const { return engine_->in_flight; }

std::uint64_t Forwarder::answered() const { return engine_->answered; }

Ended Forwarder::ended() const { return engine_->stats->ended(); }

std::size_t Forwarder::abandon() {
  Engine& e = *engine_;
  std::size_t dropped = buffer_.size();
  buffer_.clear();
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
  return dropped;
}

const std::string& Forwarder::gate_url() const { return engine_->gate_url; }

const ForwardStats& Forwarder::stats() const { return *engine_->stats; }

}  // namespace orvane::forward
