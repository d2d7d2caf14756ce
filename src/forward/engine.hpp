#pragma once

#include <curl/curl.h>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/wake.hpp"
#include "forward/curl_handles.hpp"
#include "forward/forwarder.hpp"
#include "forward/reactor.hpp"
#include "forward/request.hpp"
#include "forward/try_pause.hpp"
#include "forward/window_size.hpp"

// The forwarder's engine, shared by the files that make it: the window of requests
// (window.cpp: the batches a flush hands out, the requests in flight, what ends them) and what
// it does through an outage (outage.cpp: the hold, the tries, the held events sent first).
// Private to the module.
namespace orvane::forward {

using Clock = std::chrono::steady_clock;

// Whether a request that failed with `rc`, no byte of it having left, failed because the
// collector could not be reached: its name, its address, a connection or a TLS handshake. Such
// an event may wait for the collector and go out later without the collector seeing it twice.
bool unreachable(CURLcode rc);

// What the end of a request says of its event and of the collector.
enum class Delivery {
  Taken,     // an answer about the event (2xx, 400, 401, 403, 404): the collector takes events
  NotTaken,  // never processed: no byte left for an unreachable collector, or a 429 or 503
  Hung,      // bytes left and no answer came in the request's time: the collector hangs
  Unknown,   // any other end: it may have been taken (a 502, a connection lost mid-answer)
};
// `nothing_sent`: no byte of the request left the sensor.
Delivery judge(const Outcome& result, bool nothing_sent, CURLcode rc);

// How an outage went, for its "answers again" line.
struct OutageFigures {
  std::uint64_t held = 0;       // events held in it
  std::uint64_t delivered = 0;  // of them, delivered since the collector came back
  std::uint64_t dropped = 0;    // events dropped in it for want of room
};

// The events of one flush, kept until the last of their requests has ended.
struct Batch {
  std::vector<event::EbpfEvent> events;
  Counters counters;
  std::size_t next = 0;  // events handed to requests so far
  std::size_t open = 0;  // requests started and not ended
  bool summary = true;   // false once the batch was cut short: no "flush complete" for it
  bool held = false;     // the events held through an outage, sent when the collector is back
  OutageFigures outage;  // with `held`: that outage's figures, as it ended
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
        on_block(options.on_block),
        outage_reminder(options.outage_reminder),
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
  BlockHook on_block;                 // the forwarder's user acting on "block" verdicts
  std::deque<event::EbpfEvent> hold;  // oldest first
  bool holding = false;               // the collector cannot be reached: events wait in `hold`
  bool sending_hold = false;          // the held events go out, ahead of newer ones
  Waiters hold_sent;
  std::string outage_cause;                         // what the last try of the collector met
  OutageFigures outage;                             // the outage under way, or the last one
  std::string status_cause;                         // storage for an answer's status as a cause
  std::optional<std::chrono::seconds> retry_after;  // the collector's Retry-After, for the next try
  Clock::time_point outage_began{};
  Clock::time_point last_outage_warn{};
  std::chrono::milliseconds outage_reminder;  // an outage's Warn repeats this often at most
  asio::steady_timer try_timer;
  bool try_due = false;  // a try of the collector is waiting for its time
  bool trying = false;   // a try is out
  TryPause pause;
  std::minstd_rand jitter{std::random_device{}()};

  // --- the window (window.cpp) ---------------------------------------------------------------

  // A request for the next event: a spare one, or a new one while the pool is smaller than the
  // window (never more are in flight). Null when a new one cannot be made.
  Slot* take_slot(CURLcode& rc);
  std::unique_ptr<Request> make_request(CURLcode& rc);
  // A batch from the spares, emptied.
  Batch& take_batch();
  // Once every request of `b` has ended: its summary, and back to the spares.
  void batch_step(Batch& b);

  // An event that fails without a request of its own: logged and counted as a transport
  // failure, `why` its cause.
  void fail_alone(const event::EbpfEvent& e, Counters& counters, std::string_view why);

  // Encodes and signs the event at `index` of `b` into a request and sends it; the encoding's
  // failure otherwise, with nothing sent.
  Status send(Batch& b, std::size_t index, bool try_of_outage = false);

  // Sends the event at `index` of `b`, whose body and signature are in `s`'s request.
  void start(Slot& s, Batch& b, std::size_t index);

  // A transfer has ended in the reactor.
  void done(CURL* handle, CURLcode rc);
  // The request's outcome is known: classify and log it, and free its place in the window.
  RequestOutcome end(Slot& s, const Outcome& result);
  void release(Slot& s);
  bool idle() const { return in_flight == 0 && hold.empty() && !sending_hold; }

  // --- through an outage (outage.cpp) --------------------------------------------------------

  // The event of `s` never left and the collector cannot be reached: it waits in the hold, or is
  // dropped as today when the hold is full.
  void hold_event(Slot& s, std::string_view cause);

  // No room in the hold: handled as without one, with the outage's cause as the failure.
  void drop_held(const event::EbpfEvent& e, Counters& counters);

  // Takes an event handed over while the collector cannot be reached. The place of a try's
  // event stays free for it.
  void hold_new(event::EbpfEvent& e, Counters& counters);

  // The first event held: one line, and the first try soon.
  void begin_outage();
  // While an outage lasts: its Warn again, with its cause, once per outage_reminder at most.
  void remind_outage();

  // The next try of the collector, after a pause that grows with every try that found it still
  // unreachable, with jitter so that sensors that lost the same collector do not try together.
  void try_later(bool longer);

  // Sends the oldest held event, alone.
  void try_collector();

  // An answer came: the held events go out, oldest first, ahead of newer ones.
  void collector_back();

  // Holds no reference to the engine while it waits: an engine that goes meanwhile takes the
  // waiting coroutine with it.
  static asio::awaitable<void> send_hold(std::weak_ptr<Engine> weak);

  // Once the held events have gone out: how the outage went. Its held events may still be out
  // when the next outage begins, so each line has its own figures.
  static void log_resumed(const OutageFigures& figures);
};

}  // namespace orvane::forward
