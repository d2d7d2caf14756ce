// The collector's URL: where each event goes.
#include "forward/gate_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvane::forward {
namespace {

TEST(EndpointUrl, PlainConcatenation) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://gate.example", "https://gate.example/kernel-event"},
      {"https://gate.example/", "https://gate.example//kernel-event"},
      {"http://127.0.0.1:8080/api/v1", "http://127.0.0.1:8080/api/v1/kernel-event"},
      {"https://gate.example/x?key=a", "https://gate.example/x?key=a/kernel-event"},
      {"", "/kernel-event"},
  };
  for (const auto& [gate, url] : cases) EXPECT_EQ(event_endpoint_url(gate), url) << gate;
}

// A URL the client would take but whose endpoint would reach another host, or another path.
TEST(GateUrlProblem, RefusesUrlsWhoseEndpointGoesElsewhere) {
  constexpr std::string_view kNoHost = "No host part in the URL";
  constexpr std::string_view kFragment = "Fragment ('#') in the gate URL";
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"https://gate.example", std::nullopt},
      {"HTTP://gate.example:8080/api", std::nullopt},
      {"http:///x", kNoHost},  // the endpoint's host would be "x"
      {"HTTPS:///x", kNoHost},
      {"http:/gate.example", kNoHost},
      {"http:gate.example", kNoHost},
      {"http://", kNoHost},
      {"https://gate.example/x#frag", kFragment},
      {"ftp:///x", std::nullopt},  // the client refuses the scheme itself
      {"gate.example", std::nullopt},
  };
  for (const auto& [url, problem] : cases) EXPECT_EQ(gate_url_problem(url), problem) << url;
}

}  // namespace
}  // namespace orvane::forward
