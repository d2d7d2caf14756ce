// The pause before each try of an unreachable collector, and what an outage's end judges by.
#include <gtest/gtest.h>

#include <random>

#include "forward/engine.hpp"
#include "forward/try_pause.hpp"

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

TEST(Judge, WhatAnEndSaysOfTheEventAndTheCollector) {
  const auto answer = [](long status) { return Outcome{HttpResponse{status, "", true}}; };
  const Outcome failure = TransportFailure{"x"};
  struct Case {
    Outcome outcome;
    bool nothing_sent;
    CURLcode rc;
    Delivery want;
  };
  const Case cases[] = {
      {answer(200), false, CURLE_OK, Delivery::Taken},
      {answer(204), false, CURLE_OK, Delivery::Taken},
      {answer(400), false, CURLE_OK, Delivery::Taken},
      {answer(401), false, CURLE_OK, Delivery::Taken},
      {answer(403), false, CURLE_OK, Delivery::Taken},
      {answer(404), false, CURLE_OK, Delivery::Taken},
      {answer(429), false, CURLE_OK, Delivery::NotTaken},
      {answer(503), false, CURLE_OK, Delivery::NotTaken},
      {answer(500), false, CURLE_OK, Delivery::Unknown},
      {answer(502), false, CURLE_OK, Delivery::Unknown},
      {answer(504), false, CURLE_OK, Delivery::Unknown},
      {answer(302), false, CURLE_OK, Delivery::Unknown},
      // Never left: the collector could not be reached, by any of the ways it can fail to be.
      {failure, true, CURLE_COULDNT_CONNECT, Delivery::NotTaken},
      {failure, true, CURLE_COULDNT_RESOLVE_HOST, Delivery::NotTaken},
      {failure, true, CURLE_OPERATION_TIMEDOUT, Delivery::NotTaken},
      {failure, true, CURLE_SSL_CONNECT_ERROR, Delivery::NotTaken},
      {failure, true, CURLE_PEER_FAILED_VERIFICATION, Delivery::NotTaken},
      {failure, true, CURLE_SEND_ERROR, Delivery::NotTaken},
      {failure, true, CURLE_GOT_NOTHING, Delivery::NotTaken},
      {failure, true, CURLE_URL_MALFORMAT, Delivery::Unknown},
      // Its bytes left: the collector may have it.
      {failure, false, CURLE_OPERATION_TIMEDOUT, Delivery::Hung},
      {failure, false, CURLE_RECV_ERROR, Delivery::Unknown},
      {failure, false, CURLE_COULDNT_CONNECT, Delivery::Unknown},
  };
  for (const Case& c : cases) {
    const auto* r = std::get_if<HttpResponse>(&c.outcome);
    SCOPED_TRACE(r != nullptr ? "status " + std::to_string(r->status)
                              : std::string(curl_easy_strerror(c.rc)) +
                                    (c.nothing_sent ? ", nothing sent" : ", sent"));
    EXPECT_EQ(judge(c.outcome, c.nothing_sent, c.rc), c.want);
  }
}

}  // namespace
}  // namespace orvane::forward
