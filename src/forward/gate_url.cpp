/*
 * Builds the request URL and looks for collector URLs that parse yet would misdirect events; the
 * forwarder uses both results, and a reported problem makes its requests fail.
 */
#include "forward/gate_url.hpp"

#include "common/url.hpp"

namespace orvane::forward {
namespace {

// `lower` must already be lower case: only `a` is folded, and only A to Z.
bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

std::string event_endpoint_url(std::string_view gate_url) {
  constexpr std::string_view kPath = "/kernel-event";
  std::string url;
  url.reserve(gate_url.size() + kPath.size());
  url.append(gate_url);
  url.append(kPath);
  return url;
}

// The views returned point at string literals, so they outlive `gate_url`.
std::optional<std::string_view> gate_url_problem(std::string_view gate_url) {
  // Comes before the scheme is looked at, so a '#' is refused under any scheme.
  if (gate_url.find('#') != std::string_view::npos) return "Fragment ('#') in the gate URL";
  const auto head = url::head(gate_url);
  // Other schemes are refused by the client itself.
  if (!head || !(equals_ignoring_case(head->scheme, "http") ||
                 equals_ignoring_case(head->scheme, "https"))) {
    return std::nullopt;
  }
  if (head->slashes != 2 || head->path == head->authority) return "No host part in the URL";
  return std::nullopt;
}

}  // namespace orvane::forward
