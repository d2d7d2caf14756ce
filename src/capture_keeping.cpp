/*
 * Passes named descriptors from an earlier run to capture, then gives this run's own to a keeper,
 * which is the service manager's store or a pin directory. find() comes first, then
 * take_handed_back(), then keep_capture(), which compares the names recorded on the way with what
 * the probe can keep. A null keeper_ means nothing is handed over. The remaining methods read and
 * update the ledger, so that losses already reported are known to the next run.
 */
#include "capture_keeping.hpp"

#include <algorithm>
#include <utility>

#include "capture/hand_over.hpp"
#include "capture/probe_maps.hpp"
#include "logging/log.hpp"

namespace orvane::sensor {

Status CaptureKeeping::find(config::HandOver mode, const std::string& pin_dir,
                            std::vector<NamedFd>& listen_fds) {
  // Done in every mode, so descriptors stored by an earlier run are found even with off; clear()
  // drops those under other names.
  for (NamedFd& fd : listen_fds) {
    if (capture::kept_name(fd.name)) handed_back_.push_back(std::move(fd));
  }
  listen_fds.clear();
  switch (mode) {
    case config::HandOver::off:
      return {};
    case config::HandOver::fdstore:
      if (!notifier_.connected()) {
        logging::event(logging::Level::Warn,
                       "--hand-over fdstore without a service manager to keep capture (no "
                       "NOTIFY_SOCKET): the stop detaches the probe as with off");
        return {};
      }
      keeper_ = std::make_unique<service::FdStore>(notifier_);
      return {};
    case config::HandOver::pins:
      break;
  }
  auto pins = service::PinDir::open(pin_dir);
  if (!pins) return std::move(pins).error();
  // Pins are added after the service manager's descriptors, so a name present in both is listed
  // twice, the store's first.
  for (NamedFd& fd : pins->take()) {
    if (capture::kept_name(fd.name)) handed_back_.push_back(std::move(fd));
  }
  keeper_ = std::make_unique<service::PinDir>(std::move(*pins));
  return {};
}

std::vector<NamedFd> CaptureKeeping::take_handed_back() {
  // keep_capture() needs the names after the descriptors have moved on. A second call finds the
  // list empty and adds none.
  for (const NamedFd& fd : handed_back_) handed_names_.push_back(fd.name);
  return std::exchange(handed_back_, {});
}

Status CaptureKeeping::keep_capture() {
  if (keeper_ && !probe_.rings_survive) {
    logging::event(logging::Level::Warn,
                   "records cannot be handed over with this probe: its rings are perf event "
                   "arrays, which end with the process; the stop detaches it as with "
                   "--hand-over off");
    keeper_.reset();
  }
  // Empty without a keeper: then each name handed back is let go, and the last loop, which
  // dereferences keeper_, does not run.
  const auto keepable = keeper_ ? probe_.keepable() : std::vector<std::pair<std::string, int>>{};
  const auto handed = [&](const std::string& name) {
    return std::find(handed_names_.begin(), handed_names_.end(), name) != handed_names_.end();
  };
  // With A and B handed back and B and C keepable, A is forgotten, C is kept, and B is kept again
  // only if its map or link was replaced.
  for (const std::string& name : handed_names_) {
    const bool kept = std::any_of(keepable.begin(), keepable.end(),
                                  [&](const auto& k) { return k.first == name; });
    if (kept) continue;
    if (keeper_) {
      keeper_->forget(name);
    } else if (notifier_.connected()) {
      service::FdStore(notifier_).forget(name);
    }
  }
  for (const auto& [name, fd] : keepable) {
    if (handed(name) && probe_.taken_over.same(name)) continue;  // kept there already
    // The first failure ends the loop, leaving later entries unkept.
    if (Status s = keeper_->keep(name, fd); !s) return s;
  }
  return {};
}

void CaptureKeeping::keep_link() {
  if (!keeper_) return;
  if (Status kept = keeper_->keep(capture::kLinkName, probe_.links.front().get()); !kept) {
    logging::event(logging::Level::Warn, "the new XDP link could not be kept",
                   {{"cause", logging::Quoted{describe(kept.error())}}});
  }
}

void CaptureKeeping::report_take_over() const {
  const capture::TakeOver& took = probe_.taken_over;
  // Tested before any(), so the warning appears even when nothing was taken over.
  if (took.unclean) {
    logging::event(logging::Level::Warn,
                   "the run before ended without a stop: what it had read and not delivered "
                   "is lost");
  }
  if (!took.any()) return;
  std::string replaced;
  for (const std::string& name : took.replaced) replaced += (replaced.empty() ? "" : ",") + name;
  logging::event(logging::Level::Info, "capture taken over from the run before",
                 {{"link", logging::Display{took.link ? "kept" : "new"}},
                  {"maps", took.reused.size()},
                  {"records", took.records},
                  {"replaced", logging::Quoted{replaced}}});
}

capture::Losses CaptureKeeping::reported_before() const {
  // A new counters map holds none of the earlier refusals, so there is nothing to count as
  // reported.
  if (!probe_.counters || !probe_.taken_over.same(capture::map_name(capture::MapId::counters))) {
    return {};
  }
  if (probe_.ledger) {
    // If the ledger says 40 packets were reported and the counters stand at 55, this returns 40
    // and 15 remain to be told. An unreadable ledger falls through to 55.
    if (const auto record = probe_.ledger->read()) {
      return {record->reported_packet, record->reported_security};
    }
  }
  const auto counts = probe_.counters->read();
  return counts ? capture::Losses{counts->packet.refused, counts->security.refused}
                : capture::Losses{};
}

// Call only while notes_losses() holds, since the ledger is used here unchecked. Reading the
// record first preserves its other fields.
void CaptureKeeping::note_reported(const capture::Losses& all) const {
  auto record = probe_.ledger->read();
  if (!record) return;
  record->reported_packet = all.packet;
  record->reported_security = all.security;
  (void)probe_.ledger->write(*record);
}

void CaptureKeeping::note_stopped(const capture::Losses& all) const {
  if (!probe_.ledger) return;
  auto record = probe_.ledger->read();
  if (!record) return;
  record->reported_packet = all.packet;
  record->reported_security = all.security;
  record->running = 0;
  record->skb_mode = probe_.skb_mode ? 1 : 0;
  (void)probe_.ledger->write(*record);
}

}  // namespace orvane::sensor
