#pragma once

#include <optional>
#include <string_view>

namespace orvane::forward {

// Why a collector URL that the URL parser would accept must not be used, or nothing. Appending
// "/kernel-event" to an http(s) URL whose authority is empty, or not after exactly "//", sends to
// a host taken from the path ("http:///x" reaches a host named "x"); after a fragment it lands
// in the fragment, and the request goes to the path before it.
std::optional<std::string_view> gate_url_problem(std::string_view gate_url);

}  // namespace orvane::forward
