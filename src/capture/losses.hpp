#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "capture/counter_map.hpp"
#include "capture/suppression.hpp"
#include "capture/tallies.hpp"

namespace orvane::capture {

// Records the kernel had no room for in the rings, per kind.
struct Losses {
  std::uint64_t packet = 0;
  std::uint64_t security = 0;
};

// Everything the kernel refused so far: the probe's own tallies when it keeps them (`counters`
// not null), else the lost-record notices the readers have met. Nothing when the probe's map
// cannot be read just now.
std::optional<Losses> losses_so_far(const RingTallies& tallies, const CounterMap* counters);

// Makes losses visible: a Warn line, at most one per period while they go on, with the counts
// since the previous line, and nothing while there are none. Reads the readers' tallies or the
// probe's map, so the readers pay nothing beyond their counters.
class LossReport : public std::enable_shared_from_this<LossReport> {
 public:
  static constexpr std::chrono::seconds kPeriod{10};

  // `already_reported`: what runs before this one reported of the probe's tallies, when they
  // were handed over with them.
  LossReport(const asio::any_io_executor& executor, std::shared_ptr<const RingTallies> tallies,
             std::shared_ptr<const CounterMap> counters = nullptr,
             std::chrono::steady_clock::duration period = kPeriod, Losses already_reported = {});

  // Starts the periodic reports on the executor (and the suppression report's looks for first
  // holds).
  void start();
  // Ends the periodic reports.
  void stop();
  // Logs the losses not reported yet, if there are any, and returns them.
  Losses report_now();
  // Everything this run has reported so far.
  Losses reported() const {
    return {reported_.packet - before_.packet, reported_.security - before_.security};
  }
  // Everything reported so far, by this run and those before it.
  Losses reported_in_all() const { return reported_; }
  // Called with reported_in_all() after each line.
  void on_reported(std::function<void(const Losses&)> f) { on_reported_ = std::move(f); }
  // Reports the sources the limits held back, with each report of the losses; call before
  // start().
  void also_report(std::shared_ptr<SuppressionReport> suppression) {
    suppression_ = std::move(suppression);
  }

 private:
  void arm();

  asio::steady_timer timer_;
  std::shared_ptr<const RingTallies> tallies_;
  std::shared_ptr<const CounterMap> counters_;
  std::chrono::steady_clock::duration period_;
  Losses before_;
  Losses reported_;
  std::function<void(const Losses&)> on_reported_;
  std::shared_ptr<SuppressionReport> suppression_;
};

}  // namespace orvane::capture
