#pragma once

#include <curl/curl.h>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "event/ebpf_event.hpp"
#include "forward/response.hpp"
#include "forward/stats.hpp"
#include "forward/try_pause.hpp"

// What the forwarder does while the collector cannot be reached: the events whose requests were
// never taken wait in the hold, oldest first; one request at a time tries the collector after a
// pause that grows with every try that found it still unreachable; once it answers, the held
// events go out first. Private to the module.
namespace orvane::forward {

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

class OutageHold {
 public:
  OutageHold(const asio::any_io_executor& executor, std::size_t limit,
             std::chrono::milliseconds reminder, ForwardStats& stats);
  // `try_due` runs on the executor when the next try of the collector is due, while `owner`
  // (which owns the hold) lives.
  void on_try(std::weak_ptr<void> owner, std::function<void()> try_due) {
    owner_ = std::move(owner);
    try_due_ = std::move(try_due);
  }

  // A hold of 0 keeps nothing: every event that is not taken fails as it would without one.
  bool enabled() const { return limit_ > 0; }
  // The collector cannot be reached: events wait, and only the tries go out.
  bool holding() const { return holding_; }
  // A try is out.
  bool trying() const { return trying_; }
  bool empty() const { return events_.empty(); }
  // What the last request that found the collector unreachable met.
  const std::string& cause() const { return cause_; }
  const OutageFigures& figures() const { return figures_; }

  // A request's event was not taken, for `cause`: it waits, or false when the hold is full (the
  // caller fails it with cause()). A try's event was held before: it goes back to the front.
  // Begins the outage when none is under way.
  bool keep(event::EbpfEvent& e, std::string_view cause, bool was_try);
  // An answer's Retry-After (or none), for the next try.
  void retry_after(std::optional<std::chrono::seconds> wait) { retry_after_ = wait; }
  // An event handed over during the outage: it waits, or false when the hold is full. The
  // place of a try's event stays free for it.
  bool keep_new(event::EbpfEvent& e);
  // A request whose bytes left got no answer in its time: the collector hangs. Begins the
  // outage, so that new events wait instead of going into requests that cannot end.
  void hung(std::string_view cause);
  // Whether a try may go out now: the outage lasts and an event is held (with none, the next
  // try is set for later).
  bool try_ready();
  // The event of the try, the oldest held, into `out`; after try_ready().
  void take_try(event::EbpfEvent& out);
  // The try ended without an answer that says the collector takes events (`longer`: it found
  // the collector unreachable again): the next one after a pause.
  void try_failed(bool longer);
  // A try's event was delivered.
  void delivered_by_try() { ++figures_.delivered; }

  // The collector answers: no more tries. True when held events wait to go out; otherwise the
  // outage's line is logged now.
  bool back();
  // Every held event, oldest first, onto the end of `out`.
  void take_all(std::vector<event::EbpfEvent>& out);
  // Events taken out that had not left when the collector was lost again: back to the front,
  // in their order, ahead of what came since.
  void put_back(std::span<event::EbpfEvent> events);
  // For a stop at its deadline: forgets the outage; the number of held events dropped.
  std::size_t abandon();

  // Once the held events of an outage have gone out: how it went.
  static void log_resumed(const OutageFigures& figures);

 private:
  void begin();
  void remind();
  void try_later(bool longer);
  void drop();
  void publish();

  std::size_t limit_;
  std::chrono::milliseconds reminder_;  // the outage's Warn repeats this often at most
  ForwardStats& stats_;
  std::weak_ptr<void> owner_;
  std::function<void()> try_due_;
  std::deque<event::EbpfEvent> events_;  // oldest first
  bool holding_ = false;
  bool trying_ = false;
  std::string cause_;
  OutageFigures figures_;                            // the outage under way, or the last one
  std::optional<std::chrono::seconds> retry_after_;  // the collector's, for the next try
  std::chrono::steady_clock::time_point began_{};
  std::chrono::steady_clock::time_point last_warn_{};
  asio::steady_timer timer_;
  TryPause pause_;
  std::minstd_rand jitter_{std::random_device{}()};
};

}  // namespace orvane::forward
