#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// How many requests may be in flight at once: a fixed number, or a number that sizes itself to
// the collector. The adaptive size starts at 1, doubles per round trip while the answers come
// back as fast as the quickest seen, then grows by one per round trip, and halves when the
// collector pushes back: a request that hit its time limit, a connection that failed, a round
// trip that brings to at least 32 the answers since the last such judgement, more than one in
// four of them (and one) a 429 or 503 (a collector that turns away a few requests whatever the
// load is not asking for less), or a round trip whose answers came much slower than the quickest
// seen (requests queueing at the collector). A halving for slowness is judged by the next round
// trip: if the smaller window did not bring the time down, the collector is slower, not queueing
// (with a queue, the time falls with the window, Little's law), so the window goes back to its
// size, the slower time becomes the measure, and the window doubles again per round trip: at the
// slower time the same window delivers less. A round trip ends once as many answers came back as
// the window held when it began. Times are measured per request, from its first byte to its answer,
// so a connection's set-up and the time a request waited in the sensor do not count. After a
// halving, the requests sent before it are one episode: they neither halve again nor count as a
// round.
//
// A request does not wait for its time limit to be push-back: one outstanding kAged times longer
// than the quickest is push-back as it crosses that age, judged by the next round trip like a
// round that came back slow. And a collector may serve only so many connections at once (a pool
// of workers each holding one kept-alive connection, the others waiting unserved in its accept
// queue): a new connection that does not get through its set-up by that age shows where the
// collector's limit is. The window then shrinks to the connections that are served, remembers
// that limit, and later grows past it by one unproven connection at a time.
namespace orvane::forward {

class WindowSize {
 public:
  using Duration = std::chrono::nanoseconds;
  using Clock = std::chrono::steady_clock;
  // Which request, in the order they started.
  using Ticket = std::uint64_t;

  // A round trip whose answers took, on average, more than this times the quickest seen is
  // push-back: requests wait at the collector.
  static constexpr double kMuchSlower = 1.5;
  // Slower than this times the quickest seen: requests begin to wait; the fast growth ends.
  static constexpr double kSlower = 1.1;
  // More than one answer in this many a 429 or 503: push-back. Turned-away answers come back
  // at once while the others take the collector's time, so within a round they weigh up to
  // twice their share of the requests: a collector that turns away one in ten looks like one
  // in five.
  static constexpr std::size_t kRefusedShare = 4;
  // ... judged over at least this many answers.
  static constexpr std::size_t kRefusedSample = 32;
  // A halving for slowness that brought the round trip's time down to no less than this share
  // of what it was brought no relief: the collector is slower, not queueing.
  static constexpr double kNoRelief = 0.75;
  // A request out this many times longer than the quickest seen is push-back (kAgedAtLeast at
  // least, so that a collector nearby is not judged by a scheduler's hiccup).
  static constexpr double kAged = 8;
  static constexpr std::chrono::milliseconds kAgedAtLeast{100};
  // After a new connection was not served, the window tries one more connection this much later.
  static constexpr std::chrono::seconds kProbeAfter{10};
  // The quickest time is forgotten after this long, so that a collector that moved farther
  // away is measured anew rather than taken as pushing back for ever.
  static constexpr std::chrono::seconds kQuickestKept{30};

  // `ceiling`: never more than this (and never less than 1).
  WindowSize(std::size_t ceiling, bool adaptive);

  std::size_t size() const { return size_; }
  std::size_t ceiling() const { return ceiling_; }
  // Connections the collector may be asked for at once: the ceiling, or once a new connection
  // was not served, the connections it serves and (from time to time) one more to try.
  // Requests beyond them wait for one of them.
  std::size_t connections() const { return connections_; }
  // How old a request may grow before it is push-back; max() before anything was measured.
  Duration age_limit() const;
  bool adaptive() const { return adaptive_; }

  // A request starts with `in_flight` requests open, itself included; its ticket.
  Ticket started(std::size_t in_flight);
  // The request of `ticket` got its answer, `took` from its first byte to the answer.
  void answered(Ticket ticket, Duration took, Clock::time_point now = Clock::now());
  // The collector pushed back on the request of `ticket`: a time-out, a failed connection.
  void pushed_back(Ticket ticket);
  // The collector turned the request of `ticket` away (429, 503): push-back once such answers
  // are more than one in kRefusedShare of a round trip.
  void refused(Ticket ticket);
  // `served` open connections have carried an answer: more than the limit found means the one
  // tried beyond it is served.
  void served(std::size_t served, Clock::time_point now = Clock::now());
  // The request of `ticket` has been out `age`, past age_limit(), with bytes of it sent.
  void aged(Ticket ticket, Duration age);
  // New connections did not get through their set-up by age_limit() while `serving` requests
  // had been sent over the `served` connections that answer: the collector serves no more.
  void connections_refused(std::size_t serving, std::size_t served,
                           Clock::time_point now = Clock::now());

 private:
  void end_round(Clock::time_point now);
  void halve();
  void begin_round();
  // The largest the window may grow to now.
  std::size_t cap(Clock::time_point now);
  void halve_for_slowness(double mean);

  std::size_t ceiling_;
  bool adaptive_;
  std::size_t size_;
  bool fast_growth_ = true;
  Duration quickest_ = Duration::max();
  Clock::time_point quickest_at_{};
  Ticket next_ticket_ = 0;
  Ticket recovered_from_ = 0;  // requests before this one belong to the last halving's episode
  // The round trip under way.
  std::size_t round_target_ = 1;
  std::size_t round_answers_ = 0;
  std::size_t round_refused_ = 0;
  // Answers and 429s or 503s since the share turned away was last judged.
  std::size_t share_answers_ = 0;
  std::size_t share_refused_ = 0;
  Duration round_sum_{0};
  // A halving for slowness waiting for the next round trip's judgement.
  bool judging_halving_ = false;
  double mean_before_halving_ = 0;
  std::size_t size_before_halving_ = 0;
  bool round_full_ = false;  // the window was full at some point: growing it makes sense
  // Once a new connection was not served: the requests and the connections the collector serves
  // at once, and when one more may be tried.
  std::size_t served_limit_ = 0;  // 0: none seen
  std::size_t connection_limit_ = 0;
  Clock::time_point probe_at_{};
  std::size_t connections_;
};

}  // namespace orvane::forward
