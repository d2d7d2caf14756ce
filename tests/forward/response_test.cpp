/*
 * Checks how the end of one request, an HTTP answer or a transport failure, becomes a kind for the
 * metrics, a step of one counter or none, and log lines. Tables of outcomes go through
 * handle_response inside capture_log, which gives back the lines logged meanwhile, so results and
 * text come from the same call. A second table passes a hook and records what it receives, and the
 * last test covers the summary made from the counters. The expected lines and the events carry the
 * same address and port, so they must change together.
 */
#include <gtest/gtest.h>

#include "forward/answer.hpp"
#include "forward/batch.hpp"
#include "forward/forwarder.hpp"
#include "harness.hpp"

namespace orvane::forward {
namespace {

using test::capture_log;
using namespace std::string_view_literals;

// Levels are padded to five characters, hence the space before WARN here and before INFO in the
// flush summary. The cases append verdict= straight after the trailing space.
const std::string kWarn = R"( WARN OrvaneGate verdict ip=198.18.0.7 port=8332 )";
const std::string kRejected =
    "ERROR OrvaneGate rejected signature (401/403) \u2014 local validation error! status=";
// A 404 logs this line whole, without the address and port that a 401 or 403 adds after status=.
const std::string kStealth =
    "ERROR OrvaneGate returned 404 (NOT FOUND) \u2014 Stealth Mode is active!";

struct Case {
  RequestOutcome kind;  // what the metrics count it as
  Outcome outcome;
  std::vector<std::string> lines;
  // Increments over the starting counts, not totals. The defaults of zero serve the rejections,
  // HTTP errors and transport failures, which count as neither sent nor blocked.
  std::uint64_t sent = 0;
  std::uint64_t blocked = 0;
};

// The defaults describe a bodyless answer that arrived whole; passing false for complete turns
// even a well-formed block verdict into an unreadable one.
HttpResponse answer(long status, std::string_view body = {}, bool complete = true) {
  return {status, body, complete};
}

TEST(HandleResponse, ClassifiesCountsAndLogs) {
  // Words match exactly: "block" and "alert" are flagged, while "Block" counts as sent, as do null
  // and a bare string. A reason that is absent or not a string is logged as empty, and a logged
  // reason is escaped again, so its newline does not break the line. The edges of the 2xx range
  // are tried too: 299 has its body read, 199 and 300 are HTTP errors. The sv suffix keeps the
  // bytes after an embedded NUL; without it the text would end there and read as a valid block
  // verdict.
  const Case cases[] = {
      // Flagged verdicts.
      {RequestOutcome::Blocked,
       answer(200, R"({"verdict":"block","reason":"scan"})"),
       {kWarn + R"(verdict="block" reason="scan")"},
       0,
       1},
      {RequestOutcome::Blocked,
       answer(200, " \t\r\n{\"reason\":\"scan\",\"verdict\":\"block\",\"x\":[1]}\n "),
       {kWarn + R"(verdict="block" reason="scan")"},
       0,
       1},
      {RequestOutcome::Blocked,
       answer(200, R"({"verdict":"alert"})"),
       {kWarn + R"(verdict="alert" reason="")"},
       0,
       1},
      {RequestOutcome::Blocked,
       answer(200, R"({"verdict":"alert","reason":7})"),
       {kWarn + R"(verdict="alert" reason="")"},
       0,
       1},
      {RequestOutcome::Blocked,
       answer(200, R"({"verdict":"block","reason":"a \"q\"\n"})"),
       {kWarn + R"(verdict="block" reason="a \"q\"\n")"},
       0,
       1},
      // Readable, not flagged.
      {RequestOutcome::Sent, answer(200, R"({"verdict":"Block"})"), {}, 1, 0},
      {RequestOutcome::Sent, answer(200, R"({"verdict":"allow"})"), {}, 1, 0},
      {RequestOutcome::Sent, answer(200, R"({"verdict":""})"), {}, 1, 0},
      {RequestOutcome::Sent, answer(200, R"({"reason":"scan"})"), {}, 1, 0},
      {RequestOutcome::Sent, answer(200, R"({"verdict":true})"), {}, 1, 0},
      {RequestOutcome::Sent, answer(200, R"({"verdict":1})"), {}, 1, 0},
      {RequestOutcome::Sent, answer(200, R"({"verdict":["block"]})"), {}, 1, 0},
      {RequestOutcome::Sent, answer(200, R"(["block"])"), {}, 1, 0},
      {RequestOutcome::Sent, answer(200, R"("block")"), {}, 1, 0},
      {RequestOutcome::Sent, answer(200, "null"), {}, 1, 0},
      {RequestOutcome::Sent, answer(201, R"({"verdict":"allow"})"), {}, 1, 0},
      {RequestOutcome::Blocked,
       answer(299, R"({"verdict":"alert"})"),
       {kWarn + R"(verdict="alert" reason="")"},
       0,
       1},
      // Unreadable 2xx answers: nothing at all.
      {RequestOutcome::Unreadable, answer(200, ""), {}, 0, 0},
      {RequestOutcome::Unreadable, answer(204, ""), {}, 0, 0},
      {RequestOutcome::Unreadable, answer(200, "   "), {}, 0, 0},
      {RequestOutcome::Unreadable, answer(200, R"({"verdict":"block"} x)"), {}, 0, 0},
      {RequestOutcome::Unreadable, answer(200, R"({"verdict":"block"}{})"), {}, 0, 0},
      {RequestOutcome::Unreadable, answer(200, R"({"verdict":"block")"), {}, 0, 0},
      {RequestOutcome::Unreadable, answer(200, "\f{\"verdict\":\"block\"}"), {}, 0, 0},
      {RequestOutcome::Unreadable, answer(200, "/**/{\"verdict\":\"block\"}"), {}, 0, 0},
      {RequestOutcome::Unreadable,
       answer(200, "\xEF\xBB\xBF{\"verdict\":\"block\"}"),
       {},
       0,
       0},  // byte-order mark
      {RequestOutcome::Unreadable,
       answer(200, "{\"verdict\":\"block\",\"reason\":\"\xff\"}"),
       {},
       0,
       0},
      {RequestOutcome::Unreadable,
       answer(200, R"({"verdict":"block"})", /*complete=*/false),
       {},
       0,
       0},
      // Not one JSON value either, though a lax reader takes them: a NUL byte taken for the end
      // of the input, and a byte order mark before the value.
      {RequestOutcome::Unreadable, answer(200, "{\"verdict\":\"block\"}\0trailing"sv), {}, 0, 0},
      {RequestOutcome::Unreadable, answer(200, "0\0\n0"sv), {}, 0, 0},
      {RequestOutcome::Unreadable, answer(200, "\xEF\xBB\xBF{\"verdict\":\"block\"}"), {}, 0, 0},
      // Rejections and other statuses; their bodies are never looked at.
      {RequestOutcome::Rejected,
       answer(401, R"({"verdict":"block"})"),
       {kRejected + "401 Unauthorized ip=198.18.0.7 port=8332"}},
      {RequestOutcome::Rejected,
       answer(403),
       {kRejected + "403 Forbidden ip=198.18.0.7 port=8332"}},
      {RequestOutcome::NotFound, answer(404, R"({"verdict":"block"})"), {kStealth}},
      {RequestOutcome::HttpError,
       answer(500, R"({"verdict":"block"})"),
       {"ERROR OrvaneGate HTTP 500 Internal Server Error"}},
      {RequestOutcome::HttpError, answer(503), {"ERROR OrvaneGate HTTP 503 Service Unavailable"}},
      {RequestOutcome::HttpError, answer(599), {"ERROR OrvaneGate HTTP 599 <unknown status code>"}},
      {RequestOutcome::HttpError, answer(418), {"ERROR OrvaneGate HTTP 418 <unknown status code>"}},
      {RequestOutcome::HttpError, answer(302), {"ERROR OrvaneGate HTTP 302 Found"}},
      {RequestOutcome::HttpError, answer(400), {"ERROR OrvaneGate HTTP 400 Bad Request"}},
      {RequestOutcome::HttpError, answer(429), {"ERROR OrvaneGate HTTP 429 Too Many Requests"}},
      {RequestOutcome::HttpError, answer(199), {"ERROR OrvaneGate HTTP 199 <unknown status code>"}},
      {RequestOutcome::HttpError, answer(300), {"ERROR OrvaneGate HTTP 300 Multiple Choices"}},
      // No response at all.
      {RequestOutcome::Unreachable,
       TransportFailure{"Couldn't connect to server: Failed to connect to 127.0.0.1 port 9"},
       {"ERROR OrvaneGate unreachable: Couldn't connect to server: Failed to connect to "
        "127.0.0.1 port 9"}},
  };
  const event::EbpfEvent event = test::make_event("198.18.0.7", 8332);
  AnswerReader answers;  // one for every case, as a window reads all its answers with one
  for (const Case& c : cases) {
    const auto* r = std::get_if<HttpResponse>(&c.outcome);
    const std::string label =
        r != nullptr ? std::to_string(r->status) + " " + std::string(r->body) : "failure";
    // Unequal, non-zero starting counts expose a counter that is overwritten or swapped as well as
    // one not stepped: a blocked case must end at 10 and 21, a sent one at 11 and 20.
    Counters counters{10, 20};
    RequestOutcome kind{};
    const auto lines =
        capture_log([&] { kind = handle_response(c.outcome, event, counters, answers); });
    EXPECT_EQ(lines, c.lines) << label;
    EXPECT_EQ(outcome_label(kind), outcome_label(c.kind)) << label;
    EXPECT_EQ(counters.sent, 10 + c.sent) << label;
    EXPECT_EQ(counters.blocked, 20 + c.blocked) << label;
  }
}

// Only a readable 2xx "block" reaches whoever enforces it, with its reason and its verdict line;
// "alert", other words and other statuses never do.
TEST(HandleResponse, BlockVerdictReachesTheHookAlone) {
  struct Case {
    Outcome outcome;
    // An empty list means the hook must not run; a list holding one empty string means one call
    // with an empty reason, as for the 201 answer that gives none.
    std::vector<std::string> reasons;  // what the hook was given
  };
  AnswerReader answers;
  const Case cases[] = {
      {answer(200, R"({"verdict":"block","reason":"flood"})"), {"flood"}},
      {answer(201, R"({"verdict":"block"})"), {""}},
      {answer(200, R"({"verdict":"alert","reason":"flood"})"), {}},
      {answer(200, R"({"verdict":"Block"})"), {}},
      {answer(200, R"({"verdict":"allow"})"), {}},
      {answer(200, R"({"verdict":"block"} x)"), {}},
      {answer(200, R"({"verdict":"block"})", false), {}},
      {answer(403, R"({"verdict":"block"})"), {}},
      {answer(500, R"({"verdict":"block"})"), {}},
      {TransportFailure{"down"}, {}},
  };
  const event::EbpfEvent event = test::make_event("198.18.0.7", 8332);
  for (const Case& c : cases) {
    std::vector<std::string> reasons;
    std::vector<std::string> lines;
    // The reason is copied into a string because it arrives as a view, which promises nothing
    // about its bytes after the call.
    const BlockHook hook = [&](const event::EbpfEvent& e, std::string_view reason) {
      EXPECT_EQ(std::string_view(e.src_ip), "198.18.0.7");
      reasons.emplace_back(reason);
    };
    Counters counters;
    lines = capture_log([&] { handle_response(c.outcome, event, counters, answers, &hook); });
    // Equal lists mean exactly one call for each block verdict and none for the rest.
    EXPECT_EQ(reasons, c.reasons);
    if (!c.reasons.empty()) {
      // ASSERT rather than EXPECT, since lines[0] must not be read when the list is empty. The
      // prefix stops before the reason, which differs between cases and was compared above through
      // the hook.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with(kWarn + R"(verdict="block")")) << lines[0];
    }
  }
  // Without a hook, the same answer is handled as ever (its line captured here, not left to
  // reach the next test's capture).
  Counters counters;
  RequestOutcome kind{};
  const auto lines = capture_log([&] {
    kind = handle_response(answer(200, R"({"verdict":"block"})"), event, counters, answers);
  });
  EXPECT_EQ(kind, RequestOutcome::Blocked);
  EXPECT_EQ(lines.size(), 1u);
}

// One count above zero is enough for a summary: {3, 0} logs a line and so does a blocked count
// alone, while {0, 0} logs none. The large number is 2^64 - 1, the top of an unsigned 64-bit
// count, which a signed conversion would print as -1.
TEST(FlushSummary, OnlyWhenSomethingWasDelivered) {
  EXPECT_EQ(capture_log([] { log_flush_summary({0, 0}); }), std::vector<std::string>{});
  EXPECT_EQ(capture_log([] {
              log_flush_summary({3, 0});
            }),
            std::vector<std::string>{" INFO flush complete sent=3 blocked=0"});
  EXPECT_EQ(capture_log([] {
              log_flush_summary({0, 18446744073709551615ull});
            }),
            std::vector<std::string>{" INFO flush complete sent=0 blocked=18446744073709551615"});
}

}  // namespace
}  // namespace orvane::forward
