#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "event/ebpf_event.hpp"
#include "forward/response.hpp"

// The events a flush hands over, or the hold's once the collector answers again, from the moment
// they are taken until the last of their requests has ended: which have gone out, how many are
// still out, and the counts of the batch's "flush complete" line. Private to the module.
namespace orvane::forward {

class Batch {
 public:
  enum class Origin : std::uint8_t {
    Flush,  // a flush's events
    Hold,   // the events held through an outage, sent once the collector answers again
    Try,    // the held event that tries whether the collector is back
  };

  Origin origin() const { return origin_; }
  // The events come from the hold: how they end counts in the outage's figures.
  bool from_hold() const { return origin_ != Origin::Flush; }

  // Where the events go before the first one is sent, in the order they are to go out.
  std::vector<event::EbpfEvent>& events() { return events_; }
  event::EbpfEvent& event(std::size_t index) { return events_[index]; }
  Counters& counters() { return counters_; }

  // The index of the next event to send, now taken; none once every event has been.
  std::optional<std::size_t> take_next() {
    if (next_ == events_.size()) return std::nullopt;
    return next_++;
  }
  // The event of `index` was not sent after all (its encoding failed): it is the next again.
  void untake(std::size_t index) { next_ = index; }
  // The events not taken yet, for whoever takes them all instead (the hold); then none is left.
  std::span<event::EbpfEvent> take_rest() {
    const auto rest = std::span(events_).subspan(next_);
    next_ = events_.size();
    return rest;
  }
  // A request for one of the events has started.
  void started() { ++open_; }
  // The batch is cut short (an event that cannot be encoded, a stop): the events not taken are
  // dropped and it gets no "flush complete" line. How many were dropped.
  std::size_t cut_short() {
    summary_ = false;
    return take_rest().size();
  }

 private:
  friend class Batches;

  std::vector<event::EbpfEvent> events_;
  Counters counters_;
  Origin origin_ = Origin::Flush;
  std::size_t next_ = 0;  // events taken so far
  std::size_t open_ = 0;  // requests started and not ended
  bool summary_ = true;   // false once the batch was cut short
  bool settled_ = false;  // its sender takes nothing more from it
  bool live_ = false;     // taken from the spares and not back yet
};

// A batch's "flush complete" line, with both counters, unless both are 0.
void log_flush_summary(const Counters& counters);

// The batches: a spare is reused, so that a flush allocates nothing once warm.
class Batches {
 public:
  Batches() = default;
  Batches(const Batches&) = delete;
  Batches& operator=(const Batches&) = delete;

  // A batch from the spares, emptied.
  Batch& take(Batch::Origin origin);
  // A request of `b` has ended.
  void ended(Batch& b);
  // Nothing more will be taken from `b` by its sender: once its last request has ended too, its
  // summary, and back to the spares.
  void settle(Batch& b);
  // For a stop at its deadline: every batch is cut short; the events not sent yet so dropped.
  std::size_t abandon();

 private:
  void finish(Batch& b);

  std::vector<std::unique_ptr<Batch>> all_;
  std::vector<Batch*> spares_;
};

}  // namespace orvane::forward
