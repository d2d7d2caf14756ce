#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::forward {

// The members of a collector's answer that the sensor uses, each present only when the answer is
// an object whose member (the last one of that name, as with any JSON reader that keeps one value
// per name) is a string.
struct AnswerFields {
  std::optional<std::string_view> verdict;
  std::optional<std::string_view> reason;
};

// Reused room for reading answers, so that reading one allocates nothing once it has grown to
// the answers seen: the decoded text of strings with escapes (keys are decoded only to compare
// them) and the nesting stack.
struct AnswerScratch {
  std::string verdict;
  std::string reason;
  std::string key;
  std::vector<std::uint8_t> nesting;
};

// Reads `body` as exactly one JSON value (RFC 8259) with optional white space around it (and an
// optional leading UTF-8 byte order mark, as the JSON library used before accepted). Nothing
// when the body is anything else, including a number too large for a double. Returned views
// point into `body` or `scratch` and live as long as both stay untouched.
std::optional<AnswerFields> read_answer(std::string_view body, AnswerScratch& scratch);

}  // namespace orvane::forward
