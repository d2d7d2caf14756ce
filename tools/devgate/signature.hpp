// The X-Orvane-Signature check, written apart from the sensor's own signing code so that each
// proves the other.
#pragma once

#include <string>
#include <string_view>

namespace devgate {

// Whether `given` is the lower-case hex HMAC-SHA256 of `body` under `secret`.
bool signature_matches(const std::string& secret, const std::string& body, std::string_view given);

}  // namespace devgate
