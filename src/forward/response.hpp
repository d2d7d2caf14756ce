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

// How far a request that got no response went, as far as the HTTP client can tell.
enum class Reach : std::uint8_t {
  Unknown,     // bytes of it may have reached the collector
  NotReached,  // no byte of it left: the collector's name, address, connection or TLS failed
  TimedOut,    // its bytes left and no answer came within the request's time limit
};

// No response at all: the HTTP client's one-line description of the failure.
struct TransportFailure {
  std::string_view text;
  Reach reach = Reach::Unknown;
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

// What the end of a request says of its event and of the collector's reach.
enum class Delivery : std::uint8_t {
  Taken,     // an answer about the event (2xx, 400, 401, 403, 404): the collector takes events
  NotTaken,  // never processed: no byte left for an unreachable collector, or a 429 or 503
  Hung,      // bytes left and no answer came in the request's time: the collector hangs
  Unknown,   // any other end: it may have been taken (a 502, a connection lost mid-answer)
};

// What the end of a request says of the collector's load, for the window's size.
enum class WindowSignal : std::uint8_t {
  None,        // nothing: a failure that says nothing of the load
  Answered,    // an answer came: its time measures the collector
  Refused,     // a 429 or 503: turned away, which counts once such answers are many
  PushedBack,  // the collector could not be reached, or did not answer in time
};

// What the hold, if there is one, does with an event the collector did not take.
enum class HoldRoom : std::uint8_t {
  None,  // no hold: the event fails as any other
  Room,  // the hold keeps it: nothing is logged or counted for it here
  Full,  // the hold is full: the event fails, with what kept it from the collector as its cause
};

// The end of one request, judged once: how its event ended, what it says to the window and to
// the hold.
struct Ending {
  RequestOutcome outcome = RequestOutcome::Unreachable;  // unless `held`
  Delivery delivery = Delivery::Unknown;
  WindowSignal signal = WindowSignal::None;
  bool whole_answer = false;  // a whole HTTP answer came, whatever its status
  bool held = false;          // the hold keeps the event: no outcome of its own yet
};

// Judges how the request for `event` ended and, unless the hold keeps the event, does what
// handle_response does. `cause` receives, for an event the collector did not take or that hung,
// what kept it from the collector (the failure's text, or the status as display text).
Ending end_request(const Outcome& outcome, const event::EbpfEvent& event, Counters& counters,
                   AnswerReader& answers, const BlockHook* on_block, HoldRoom hold,
                   std::string& cause);

// Classifies the outcome of the request for `event`: counts a 2xx answer with a readable JSON
// body (read with `answers`, which keeps its room from one answer to the next) into `counters`
// (as blocked when its "verdict" is "block" or "alert") and logs what the operator must see.
// Every other outcome is only logged. A "block" verdict is then handed to `on_block` when there
// is one. Never fails; says how the request ended.
RequestOutcome handle_response(const Outcome& outcome, const event::EbpfEvent& event,
                               Counters& counters, AnswerReader& answers,
                               const BlockHook* on_block = nullptr);

// The status as shown in log lines: the code, a space and its registered reason phrase, or
// "<unknown status code>" for a code without one.
std::string status_text(long status);

}  // namespace orvane::forward
