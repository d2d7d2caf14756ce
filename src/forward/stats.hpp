#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Running totals of the requests to the collector, for whoever reports them (the metrics
// endpoint). Updated on the flushing thread, read from any thread.
namespace orvane::forward {

// How one request ended, as the response handling classified it.
enum class RequestOutcome : std::uint8_t {
  Sent,         // 2xx, readable answer, not flagged
  Blocked,      // 2xx, readable answer, verdict "block" or "alert"
  Rejected,     // 401 or 403
  NotFound,     // 404
  HttpError,    // any other status
  Unreachable,  // no response
  Unreadable,   // 2xx whose answer could not be read
};
inline constexpr std::size_t kRequestOutcomes = 7;

constexpr std::string_view outcome_label(RequestOutcome outcome) {
  constexpr std::array<std::string_view, kRequestOutcomes> kLabels{
      "sent", "blocked", "rejected", "not_found", "http_error", "unreachable", "unreadable"};
  return kLabels[static_cast<std::size_t>(outcome)];
}

// Events whose request has ended: delivered with a readable 2xx answer (sent or flagged), or
// failed in any other way.
struct Ended {
  std::uint64_t delivered = 0;
  std::uint64_t failed = 0;
};

struct ForwardStats {
  // Upper bounds of the request-duration buckets, in seconds; the 5 s request limit is the last.
  static constexpr std::array<double, 11> kBucketBounds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                        0.1,   0.25,   0.5,   1,    5};

  std::array<std::atomic<std::uint64_t>, kRequestOutcomes> requests{};
  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<std::uint64_t> window{0};        // requests allowed in flight right now
  std::atomic<std::uint64_t> held{0};          // events held while the collector is unreachable
  std::atomic<std::uint64_t> hold_dropped{0};  // events dropped because the hold was full
  // Requests whose event went into the hold instead of ending: not an outcome of the event.
  std::atomic<std::uint64_t> requests_held{0};
  // Not cumulative: slot i counts durations in (bound i-1, bound i]; the last slot, over the
  // last bound.
  std::array<std::atomic<std::uint64_t>, kBucketBounds.size() + 1> duration_buckets{};
  std::atomic<std::uint64_t> duration_count{0};
  std::atomic<std::uint64_t> duration_sum_ns{0};
  // When a request last got a whole answer from the collector (any status), and when one last
  // found it unreachable or hanging: steady-clock nanoseconds since its epoch; 0 for never.
  std::atomic<std::int64_t> last_answer_ns{0};
  std::atomic<std::int64_t> last_unreachable_ns{0};

  Ended ended() const {
    Ended e;
    for (std::size_t i = 0; i < kRequestOutcomes; ++i) {
      const std::uint64_t n = requests[i].load(std::memory_order_relaxed);
      const auto outcome = static_cast<RequestOutcome>(i);
      (outcome == RequestOutcome::Sent || outcome == RequestOutcome::Blocked ? e.delivered
                                                                             : e.failed) += n;
    }
    return e;
  }

  // One request ended.
  void record(RequestOutcome outcome, std::chrono::nanoseconds took) {
    requests[static_cast<std::size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
    const double seconds = std::chrono::duration<double>(took).count();
    std::size_t slot = 0;
    while (slot < kBucketBounds.size() && seconds > kBucketBounds[slot]) ++slot;
    duration_buckets[slot].fetch_add(1, std::memory_order_relaxed);
    duration_count.fetch_add(1, std::memory_order_relaxed);
    duration_sum_ns.fetch_add(static_cast<std::uint64_t>(took.count()), std::memory_order_relaxed);
  }
};

}  // namespace orvane::forward
