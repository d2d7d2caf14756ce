#pragma once

#include <memory>
#include <string>
#include <vector>

#include "capture/losses.hpp"
#include "capture/probe.hpp"
#include "common/error.hpp"
#include "common/named_fd.hpp"
#include "config/args.hpp"
#include "service/hand_over.hpp"
#include "service/notify.hpp"

// What carries capture from one run of the sensor to the next: what the run before kept is found
// at the start and taken over by capture; what this run keeps, in the service manager's store or
// in pins, once capture runs; and the ledger of the runs, which says how far the loss lines went
// and whether the last run stopped in order.
namespace orvane::sensor {

class CaptureKeeping {
 public:
  CaptureKeeping(capture::Probe& probe, service::Notifier& notifier)
      : probe_(probe), notifier_(notifier) {}

  // What the run before kept for this one: the service manager's store hands it back at every
  // start (`listen_fds`); pins are looked for where this run pins. With a hand-over, also where
  // this run keeps capture.
  Status find(config::HandOver mode, const std::string& pin_dir, std::vector<NamedFd>& listen_fds);
  // The descriptors found, for capture to take over; once.
  std::vector<NamedFd> take_handed_back();
  // Whether this run keeps capture for the next one; the stop then leaves it running.
  bool handing_over() const { return keeper_ != nullptr; }

  // Once capture runs: everything a hand-over keeps, in place of what the run before kept where
  // it differs. Without a hand-over, or with a probe whose rings die with the process, nothing is
  // kept and what the run before kept is let go.
  Status keep_capture();
  // The link made when the interface came back, in place of the one kept.
  void keep_link();

  // The Info line of what was taken over, and the word that the run before ended unseen.
  void report_take_over() const;
  // What the runs before reported of the refusals in the probe's tallies, when this run counts
  // on the same tallies: from their ledger, or, without one, everything refused so far.
  capture::Losses reported_before() const;
  // Whether the loss lines are noted for the next run (note_reported after each).
  bool notes_losses() const { return keeper_ != nullptr && probe_.ledger.has_value(); }
  void note_reported(const capture::Losses& all) const;
  // The run stopped in order: the next start finds it so.
  void note_stopped(const capture::Losses& all) const;

 private:
  capture::Probe& probe_;
  service::Notifier& notifier_;
  std::vector<NamedFd> handed_back_;  // until capture takes it over
  std::vector<std::string> handed_names_;
  std::unique_ptr<service::Keeper> keeper_;  // none: the stop detaches
};

}  // namespace orvane::sensor
