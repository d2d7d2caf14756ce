/*
 * Judges how a request to the collector ended and, unless its event goes to the hold, logs that
 * end and counts readable 2xx answers. end_request first derives the delivery and the window
 * signal from the failure's reach or the HTTP status, then either marks the event held or passes
 * the outcome to report. From there a 2xx goes on to handle_answer, the one place where the
 * counters change. handle_response takes the same path with no hold. Nothing is kept between
 * calls: counters, answer reader and cause string belong to the caller.
 */
#include "forward/response.hpp"

#include <fmt/format.h>

#include "forward/answer.hpp"
#include "logging/log.hpp"

namespace orvane::forward {
namespace {

using logging::Display;
using logging::Level;
using logging::Quoted;

// Reason phrases of the IANA HTTP Status Code Registry. Codes listed there only as "(Unused)"
// (306, 418) have no phrase.
struct Phrase {
  long code;
  std::string_view text;
};

// Looked up by a scan that stops at the first match, so a new entry can stand anywhere, but a
// second entry for the same code would never be found.
constexpr Phrase kPhrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// The view returned points at a string literal and stays valid after the call; an empty one means
// the code has no phrase.
std::string_view reason_phrase(long status) {
  for (const Phrase& p : kPhrases) {
    if (p.code == status) return p.text;
  }
  return {};
}

// A 2xx answer: only a body that is exactly one JSON value (whitespace around it allowed) counts.
RequestOutcome handle_answer(const HttpResponse& response, const event::EbpfEvent& event,
                             Counters& counters, AnswerReader& reader, const BlockHook* on_block) {
  // Tested before the body is read, because a body cut short can still be valid JSON: 123 broken
  // off after two digits reads as 12. Neither counter moves for an unreadable answer.
  if (!response.body_complete) return RequestOutcome::Unreadable;
  const std::optional<AnswerFields> answer = reader.read(response.body);
  if (!answer) return RequestOutcome::Unreadable;
  const std::optional<std::string_view>& verdict = answer->verdict;
  // The match is exact: an answer with no verdict, or with one such as "Block", counts as sent.
  if (!verdict || (*verdict != "block" && *verdict != "alert")) {
    ++counters.sent;
    return RequestOutcome::Sent;
  }
  ++counters.blocked;
  logging::event(Level::Warn, "OrvaneGate verdict",
                 {{"ip", Display{event.src_ip}},
                  {"port", std::uint64_t{event.dst_port}},
                  {"verdict", Quoted{*verdict}},
                  {"reason", Quoted{answer->reason.value_or(std::string_view())}}});
  // Both a null pointer and an empty std::function mean no hook; calling an empty one would throw.
  // An "alert" has been logged and counted as blocked by now, but goes no further.
  if (on_block != nullptr && *on_block && *verdict == "block") {
    (*on_block)(event, answer->reason.value_or(std::string_view()));
  }
  return RequestOutcome::Blocked;
}

}  // namespace

std::string status_text(long status) {
  const std::string_view phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? "<unknown status code>" : phrase);
}

namespace {

// Logs what the operator must see of one outcome and counts a delivered event.
RequestOutcome report(const Outcome& outcome, const event::EbpfEvent& event, Counters& counters,
                      AnswerReader& answers, const BlockHook* on_block) {
  // Once this alternative is ruled out, the std::get below cannot throw.
  if (const auto* failure = std::get_if<TransportFailure>(&outcome)) {
    logging::event(Level::Error, fmt::format("OrvaneGate unreachable: {}", failure->text));
    return RequestOutcome::Unreachable;
  }
  const auto& response = std::get<HttpResponse>(outcome);
  const long status = response.status;
  if (status >= 200 && status <= 299)
    return handle_answer(response, event, counters, answers, on_block);
  if (status == 401 || status == 403) {
    logging::event(Level::Error,
                   "OrvaneGate rejected signature (401/403) \u2014 local validation error!",
                   {{"status", Display{status_text(status)}},
                    {"ip", Display{event.src_ip}},
                    {"port", std::uint64_t{event.dst_port}}});
    return RequestOutcome::Rejected;
  }
  if (status == 404) {
    logging::event(Level::Error,
                   "OrvaneGate returned 404 (NOT FOUND) \u2014 Stealth Mode is active!");
    return RequestOutcome::NotFound;
  }
  // Takes each status not handled above, so a 302 and a 500 both end here, as does a 503 when
  // there is no hold.
  logging::event(Level::Error, fmt::format("OrvaneGate HTTP {}", status_text(status)));
  return RequestOutcome::HttpError;
}

}  // namespace

// report runs at most once per call, so one ended request is never logged or counted twice.
Ending end_request(const Outcome& outcome, const event::EbpfEvent& event, Counters& counters,
                   AnswerReader& answers, const BlockHook* on_block, HoldRoom hold,
                   std::string& cause) {
  Ending end;
  if (const auto* failure = std::get_if<TransportFailure>(&outcome)) {
    switch (failure->reach) {
      case Reach::NotReached:
        end.delivery = Delivery::NotTaken;
        // Copied, since the failure only holds a view of its text.
        cause.assign(failure->text);
        break;
      case Reach::TimedOut:
        // Not NotTaken, so even a hold with room is passed by below and the event is reported as
        // failed.
        end.delivery = Delivery::Hung;
        cause.assign(failure->text);
        break;
      case Reach::Unknown:
        // The signal stays None and `cause` is left untouched, so it may still hold text from an
        // earlier call.
        end.delivery = Delivery::Unknown;
        break;
    }
    if (failure->reach != Reach::Unknown) end.signal = WindowSignal::PushedBack;
  } else {
    const auto& response = std::get<HttpResponse>(outcome);
    const long status = response.status;
    const bool success = status >= 200 && status <= 299;
    // For a status outside 2xx the body is not read, so a 500 with a broken body still counts as
    // whole, while a 200 with one does not.
    end.whole_answer = response.body_complete || !success;
    if (status == 429 || status == 503) {
      // RFC 9110: the server did not process it, and says when to come back.
      end.delivery = Delivery::NotTaken;
      end.signal = WindowSignal::Refused;
      cause = status_text(status);
    } else {
      // An answer about the event itself says the collector is there and takes events; any
      // other status, 502 and 504 from a proxy above all, does not say whether it was taken.
      end.delivery = success || status == 400 || status == 401 || status == 403 || status == 404
                         ? Delivery::Taken
                         : Delivery::Unknown;
      // Independent of the delivery: a 502 leaves that Unknown but is still an answer for the
      // window.
      end.signal = WindowSignal::Answered;
    }
  }
  // Returns before report, so `outcome` keeps its default Unreachable, which says nothing about a
  // held event.
  if (end.delivery == Delivery::NotTaken && hold == HoldRoom::Room) {
    end.held = true;
    return end;
  }
  if (end.delivery == Delivery::NotTaken && hold == HoldRoom::Full) {
    // Rewrapping the cause changes how a refusal is classed: a 503 is logged as unreachable with
    // "503 Service Unavailable" and ends as Unreachable, not HttpError. The failure only views
    // `cause`, which outlives the call to report.
    end.outcome = report(TransportFailure{cause}, event, counters, answers, on_block);
    return end;
  }
  // Also reached by an event that was not taken when there is no hold; it is then reported by its
  // original outcome.
  end.outcome = report(outcome, event, counters, answers, on_block);
  return end;
}

RequestOutcome handle_response(const Outcome& outcome, const event::EbpfEvent& event,
                               Counters& counters, AnswerReader& answers,
                               const BlockHook* on_block) {
  std::string cause;
  // With HoldRoom::None the event is never held, so `outcome` is always one that report has set.
  // The cause is dropped.
  return end_request(outcome, event, counters, answers, on_block, HoldRoom::None, cause).outcome;
}

}  // namespace orvane::forward
