// The pause before each try of an unreachable collector, and what an outage's end judges by.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "forward/answer.hpp"
#include "forward/request.hpp"
#include "forward/response.hpp"
#include "forward/try_pause.hpp"
#include "harness.hpp"

namespace orvane::forward {
namespace {

using namespace std::chrono_literals;
using Duration = TryPause::Duration;

TEST(TryPause, DoublesToItsCapWithJitterAndTakesRetryAfterWithinBounds) {
  std::minstd_rand random(7);
  TryPause p;
  // Unreachable try after try: 100, 200, ..., 3200, then 5000 for ever.
  const Duration expected[] = {200ms, 400ms, 800ms, 1600ms, 3200ms, 5000ms, 5000ms, 5000ms};
  EXPECT_EQ(p.pause(), 100ms);
  for (const Duration want : expected) {
    const Duration wait = p.next(true, std::nullopt, random);
    EXPECT_EQ(p.pause(), want);
    EXPECT_GE(wait, want / 2);
    EXPECT_LE(wait, want);
  }
  // A try that failed otherwise keeps the pause.
  EXPECT_LE(p.next(false, std::nullopt, random), 5000ms);
  EXPECT_EQ(p.pause(), 5000ms);
  p.reset();
  EXPECT_EQ(p.pause(), 100ms);
  // Retry-After: as asked, but never a tight loop and never beyond the longest pause.
  EXPECT_EQ(p.next(false, 2s, random), 2000ms);
  EXPECT_EQ(p.next(false, 0s, random), 100ms);
  EXPECT_EQ(p.next(false, 3600s, random), 5000ms);
}

TEST(Judge, WhatAnEndSaysOfTheEventTheWindowAndTheHold) {
  // One judgement of each end: what the hold makes of it and what the window's size does.
  const auto answer = [](long status) { return Outcome{HttpResponse{status, "", true}}; };
  const std::optional<Outcome> failure;  // a transport failure with the case's code
  using S = WindowSignal;
  struct Case {
    std::optional<Outcome> outcome;
    bool nothing_sent;
    CURLcode rc;
    Delivery want;
    WindowSignal signal;
  };
  const Case cases[] = {
      {answer(200), false, CURLE_OK, Delivery::Taken, S::Answered},
      {answer(204), false, CURLE_OK, Delivery::Taken, S::Answered},
      {answer(400), false, CURLE_OK, Delivery::Taken, S::Answered},
      {answer(401), false, CURLE_OK, Delivery::Taken, S::Answered},
      {answer(403), false, CURLE_OK, Delivery::Taken, S::Answered},
      {answer(404), false, CURLE_OK, Delivery::Taken, S::Answered},
      {answer(429), false, CURLE_OK, Delivery::NotTaken, S::Refused},
      {answer(503), false, CURLE_OK, Delivery::NotTaken, S::Refused},
      {answer(500), false, CURLE_OK, Delivery::Unknown, S::Answered},
      {answer(502), false, CURLE_OK, Delivery::Unknown, S::Answered},
      {answer(504), false, CURLE_OK, Delivery::Unknown, S::Answered},
      {answer(302), false, CURLE_OK, Delivery::Unknown, S::Answered},
      // Never left: the collector could not be reached, by any of the ways it can fail to be.
      {failure, true, CURLE_COULDNT_CONNECT, Delivery::NotTaken, S::PushedBack},
      {failure, true, CURLE_COULDNT_RESOLVE_HOST, Delivery::NotTaken, S::PushedBack},
      {failure, true, CURLE_OPERATION_TIMEDOUT, Delivery::NotTaken, S::PushedBack},
      {failure, true, CURLE_SSL_CONNECT_ERROR, Delivery::NotTaken, S::PushedBack},
      {failure, true, CURLE_PEER_FAILED_VERIFICATION, Delivery::NotTaken, S::PushedBack},
      {failure, true, CURLE_SEND_ERROR, Delivery::NotTaken, S::PushedBack},
      {failure, true, CURLE_RECV_ERROR, Delivery::NotTaken, S::PushedBack},
      {failure, true, CURLE_GOT_NOTHING, Delivery::NotTaken, S::PushedBack},
      {failure, true, CURLE_URL_MALFORMAT, Delivery::Unknown, S::None},
      // Its bytes left: the collector may have it.
      {failure, false, CURLE_OPERATION_TIMEDOUT, Delivery::Hung, S::PushedBack},
      {failure, false, CURLE_RECV_ERROR, Delivery::Unknown, S::None},
      {failure, false, CURLE_COULDNT_CONNECT, Delivery::Unknown, S::None},
  };
  AnswerReader answers;
  const event::EbpfEvent event;
  for (const Case& c : cases) {
    const auto* r = c.outcome ? std::get_if<HttpResponse>(&*c.outcome) : nullptr;
    SCOPED_TRACE(r != nullptr ? "status " + std::to_string(r->status)
                              : std::string(curl_easy_strerror(c.rc)) +
                                    (c.nothing_sent ? ", nothing sent" : ", sent"));
    const Outcome outcome =
        c.outcome ? *c.outcome : TransportFailure{"x", reach_of(c.rc, c.nothing_sent)};
    Counters counters;
    std::string cause;
    Ending end;
    test::capture_log([&] {
      end = end_request(outcome, event, counters, answers, nullptr, HoldRoom::Room, cause);
    });
    EXPECT_EQ(end.delivery, c.want);
    EXPECT_EQ(end.signal, c.signal);
    // Only what was never processed goes to the hold.
    EXPECT_EQ(end.held, c.want == Delivery::NotTaken);
  }
}

}  // namespace
}  // namespace orvane::forward
