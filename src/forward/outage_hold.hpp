#pragma once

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
#include "forward/batch.hpp"
#include "forward/response.hpp"
#include "forward/stats.hpp"
#include "forward/try_pause.hpp"

// What the forwarder does while the collector cannot be reached: the events whose requests were
// never taken wait in the hold, oldest first; one request at a time tries the collector after a
// pause that grows with every try that found it still unreachable; once it answers, the held
// events go out first. Private to the module.
namespace orvane::forward {

// How an outage went, for its "answers again" line: every event that came to the hold in it
// ends delivered, failed or dropped, so that held = delivered + failed + dropped once the line
// is written.
struct OutageFigures {
  std::uint64_t held = 0;       // events that came to the hold in it, kept or not
  std::uint64_t delivered = 0;  // of them, delivered (by a try, or once it answered again)
  std::uint64_t failed = 0;     // of them, failed when they went out (a 502, a time-out)
  std::uint64_t dropped = 0;    // of them, dropped for want of room
  // Events of the outage still held or out.
  std::uint64_t pending() const { return held - delivered - failed - dropped; }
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
  // The outage under way, or the last one.
  const OutageFigures& figures() const { return figures_; }
  // When the next try is due, and the pause the tries are at.
  std::chrono::steady_clock::time_point next_try_at() const { return timer_.expiry(); }
  TryPause::Duration pause() const { return pause_.pause(); }

  // What becomes of an event of `origin` that the collector does not take. The place of a try's
  // event stays free for it while the try is out.
  HoldRoom room_for(Batch::Origin origin) const {
    if (!enabled()) return HoldRoom::None;
    return origin == Batch::Origin::Try || events_.size() < limit_ ? HoldRoom::Room
                                                                   : HoldRoom::Full;
  }

  // The request for `e`, an event of `origin`, ended as `end` judged; `cause` is what kept it
  // from the collector (when it was not taken or hung) and `retry_after` what the answer asked.
  // An event the hold keeps (`end.held`) is moved in: a try's back to the front, any other at
  // the end. Begins the outage when the collector was not reached and none is under way, ends it
  // when an answer says the collector takes events. True when the collector answers again and
  // held events wait to go out.
  bool ended(const Ending& end, event::EbpfEvent& e, Batch::Origin origin, std::string_view cause,
             std::optional<std::chrono::seconds> retry_after);
  // An event handed over during the outage: it waits, or false when the hold is full (the
  // caller fails it with cause()).
  bool keep_new(event::EbpfEvent& e);
  // A request whose bytes left got no answer in its time: the collector hangs. Begins the
  // outage, so that new events wait instead of going into requests that cannot end.
  void hung(std::string_view cause);
  // Whether a try may go out now: the outage lasts and an event is held (with none, the next
  // try is set for later).
  bool try_ready();
  // The event of the try, the oldest held, into `out`; after try_ready().
  void take_try(event::EbpfEvent& out);
  // A held event (of `origin`, not a flush's) failed without a request of its own; after a
  // try's, the next try is set.
  void failed_alone(Batch::Origin origin);

  // Every held event, oldest first, onto the end of `out`.
  void take_all(std::vector<event::EbpfEvent>& out);
  // Events taken out that had not left when the collector was lost again: back to the front,
  // in their order, ahead of what came since.
  void put_back(std::span<event::EbpfEvent> events);
  // For a stop at its deadline: forgets the outage; the number of held events dropped.
  std::size_t abandon();

 private:
  void begin();
  // The collector answers: no more tries. True when held events wait to go out.
  bool back();
  void try_failed(bool longer);
  void remind();
  void try_later(bool longer);
  void drop();
  void publish();
  // Once the collector answers again and the outage's last event has ended: its line.
  void log_if_over();

  std::size_t limit_;
  std::chrono::milliseconds reminder_;  // the outage's Warn repeats this often at most
  ForwardStats& stats_;
  std::weak_ptr<void> owner_;
  std::function<void()> try_due_;
  std::deque<event::EbpfEvent> events_;  // oldest first
  bool holding_ = false;
  bool trying_ = false;
  bool line_due_ = false;  // an outage began whose "answers again" line is not written yet
  std::string cause_;
  OutageFigures figures_;
  std::optional<std::chrono::seconds> retry_after_;  // the collector's, for the next try
  std::chrono::steady_clock::time_point began_{};
  std::chrono::steady_clock::time_point last_warn_{};
  asio::steady_timer timer_;
  TryPause pause_;
  std::minstd_rand jitter_{std::random_device{}()};
};

}  // namespace orvane::forward
