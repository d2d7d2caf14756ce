/*
 * Hands out batches and takes them back for reuse: all_ owns every batch, spares_ points at the
 * free ones. A batch is finished by settle or by its last ended, whichever comes second, or by
 * abandon at a stop.
 */
#include "forward/batch.hpp"

#include "logging/log.hpp"

namespace orvane::forward {

void log_flush_summary(const Counters& counters) {
  if (counters.sent == 0 && counters.blocked == 0) return;
  logging::event(logging::Level::Info, "flush complete",
                 {{"sent", counters.sent}, {"blocked", counters.blocked}});
}

Batch& Batches::take(Batch::Origin origin) {
  Batch* b = nullptr;
  if (!spares_.empty()) {
    b = spares_.back();
    spares_.pop_back();
  } else {
    all_.push_back(std::make_unique<Batch>());
    // Room for every batch, so the push_back in finish never allocates.
    spares_.reserve(all_.size());
    b = all_.back().get();
  }
  b->events_.clear();
  b->counters_ = {};
  b->origin_ = origin;
  b->next_ = 0;
  b->open_ = 0;
  b->summary_ = true;
  b->settled_ = false;
  b->live_ = true;
  return *b;
}

void Batches::ended(Batch& b) {
  --b.open_;
  if (b.settled_ && b.open_ == 0) finish(b);
}

void Batches::settle(Batch& b) {
  b.settled_ = true;
  if (b.open_ == 0) finish(b);
}

std::size_t Batches::abandon() {
  std::size_t dropped = 0;
  for (const auto& b : all_) {
    if (!b->live_) continue;
    dropped += b->cut_short();
    b->open_ = 0;  // the window drops their requests, counted there
    finish(*b);
  }
  return dropped;
}

void Batches::finish(Batch& b) {
  // Keeps a batch from entering the spares twice, which would hand it to two takers.
  if (!b.live_) return;
  if (b.summary_) log_flush_summary(b.counters_);
  b.live_ = false;
  spares_.push_back(&b);
}

}  // namespace orvane::forward
