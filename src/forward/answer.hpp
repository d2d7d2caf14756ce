#pragma once

#include <memory>
#include <optional>
#include <string_view>

namespace orvane::forward {

// The members of a collector's answer that the sensor uses, each present only when the answer is
// an object whose member of that name (the last one, when several have it) is a string.
struct AnswerFields {
  std::optional<std::string_view> verdict;
  std::optional<std::string_view> reason;
};

// Reads collectors' answers with a JSON parser kept from one answer to the next, so that reading
// allocates nothing once it has grown to the answers seen.
class AnswerReader {
 public:
  AnswerReader();
  ~AnswerReader();
  AnswerReader(const AnswerReader&) = delete;
  AnswerReader& operator=(const AnswerReader&) = delete;

  // `body` as exactly one JSON value (RFC 8259) with only space, tab, line feed and carriage
  // return around it. Nothing when it is anything else: a byte order mark or a NUL byte is not
  // white space, and a number too large for a double is refused. The views returned point into
  // this reader and live until its next read.
  std::optional<AnswerFields> read(std::string_view body);

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

}  // namespace orvane::forward
