#pragma once

#include <optional>
#include <string>
#include <string_view>

// The collector's URL: where each event is sent, and the URLs that must not be used. How a URL
// is read is common/url.hpp's.
namespace orvane::forward {

// The request URL: `gate_url` followed by "/kernel-event", joined as plain text.
std::string event_endpoint_url(std::string_view gate_url);

// Why a collector URL that the URL parser would accept must not be used, or nothing. Appending
// "/kernel-event" to an http(s) URL whose authority is empty, or not after exactly "//", sends to
// a host taken from the path ("http:///x" reaches a host named "x"); after a fragment it lands
// in the fragment, and the request goes to the path before it.
std::optional<std::string_view> gate_url_problem(std::string_view gate_url);

}  // namespace orvane::forward
