#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "event/ebpf_event.hpp"
#include "forward/stats.hpp"

namespace orvane::forward {

// What one flush reports: events delivered with a readable answer, split by verdict.
struct Counters {
  std::uint64_t sent = 0;
  std::uint64_t blocked = 0;
};

// No response at all: the HTTP client's one-line description of the failure.
struct TransportFailure {
  std::string_view text;
};

// A response's status and its body. `body_complete` is false when reading the body failed
// (time-out, broken connection, too large); the body is then unreadable whatever it holds.
struct HttpResponse {
  long status = 0;
  std::string_view body;
  bool body_complete = true;
};

using Outcome = std::variant<TransportFailure, HttpResponse>;

// Whoever acts on a "block" verdict: the event it was given for and the verdict's reason.
using BlockHook = std::function<void(const event::EbpfEvent& event, std::string_view reason)>;

class AnswerReader;

// Classifies the outcome of the request for `event`: counts a 2xx answer with a readable JSON
// body (read with `answers`, which keeps its room from one answer to the next) into `counters`
// (as blocked when its "verdict" is "block" or "alert") and logs what the operator must see.
// Every other outcome is only logged. A "block" verdict is then handed to `on_block` when there
// is one. Never fails; says how the request ended.
RequestOutcome handle_response(const Outcome& outcome, const event::EbpfEvent& event,
                               Counters& counters, AnswerReader& answers,
                               const BlockHook* on_block = nullptr);

// Logs "flush complete" with both counters, unless both are 0.
void log_flush_summary(const Counters& counters);

// The status as shown in log lines: the code, a space and its registered reason phrase, or
// "<unknown status code>" for a code without one.
std::string status_text(long status);

}  // namespace orvane::forward
