// simdjson's DOM parser validates the whole answer (grammar, UTF-8, escapes, numbers) and, kept
// between answers with its room, allocates nothing once warm.
#include "forward/answer.hpp"

#include <simdjson.h>

#include <algorithm>
#include <string>

namespace orvane::forward {
namespace {

constexpr bool number_char(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Integers need not fit in 64 bits, only in a double, but simdjson refuses those beyond 64 bits
// ("18446744073709551616"). Written with ".0" they are the same numbers, read as doubles. Only
// whole number tokens outside strings get it, at their end, so a token that was not a number
// stays one that is not, and no string changes.
void widen_long_integers(std::string_view text, std::string& out) {
  constexpr std::size_t kLongest64BitDigits = 19;  // fewer always fit
  out.clear();
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string || c == '"' || !(c == '-' || (c >= '0' && c <= '9'))) {
      out.push_back(c);
      ++i;
      if (in_string && c == '\\' && i < text.size()) {
        out.push_back(text[i++]);
      } else if (c == '"') {
        in_string = !in_string;
      }
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && number_char(text[end])) ++end;
    const std::string_view token = text.substr(i, end - i);
    out.append(token);
    if (token.find_first_of(".eE") == std::string_view::npos &&
        std::count_if(token.begin(), token.end(), [](char d) { return d >= '0' && d <= '9'; }) >=
            static_cast<std::ptrdiff_t>(kLongest64BitDigits)) {
      out.append(".0");
    }
    i = end;
  }
}

}  // namespace

struct AnswerReader::Parser {
  simdjson::dom::parser dom;
  std::string padded;  // the text being parsed, then the parser's padding

  simdjson::error_code parse(std::string_view body, bool widen, simdjson::dom::element& root) {
    if (widen) {
      widen_long_integers(body, padded);
    } else {
      padded.assign(body);
    }
    const std::size_t size = padded.size();
    padded.resize(size + simdjson::SIMDJSON_PADDING);
    return dom.parse(padded.data(), size, /*realloc_if_needed=*/false).get(root);
  }
};

AnswerReader::AnswerReader() : parser_(std::make_unique<Parser>()) {}

AnswerReader::~AnswerReader() = default;

std::optional<AnswerFields> AnswerReader::read(std::string_view body) {
  Parser& p = *parser_;
  // Two refusals are the parser's limits rather than the grammar's: each is lifted once, for
  // the answer that meets it.
  const std::size_t deepest = body.size() / 2 + 1;  // two bytes per level at the least
  bool widen = false;
  simdjson::dom::element root;
  simdjson::error_code error;
  for (;;) {
    error = p.parse(body, widen, root);
    if (error == simdjson::DEPTH_ERROR && p.dom.max_depth() < deepest) {
      if (p.dom.allocate(std::max(p.dom.capacity(), body.size()), deepest) != simdjson::SUCCESS) {
        return std::nullopt;
      }
    } else if (error == simdjson::NUMBER_ERROR && !widen) {
      widen = true;
    } else {
      break;
    }
  }
  if (error != simdjson::SUCCESS) return std::nullopt;

  AnswerFields fields;
  simdjson::dom::object object;
  if (root.get(object) != simdjson::SUCCESS) return fields;
  for (const simdjson::dom::key_value_pair member : object) {
    std::optional<std::string_view>* field = member.key == "verdict"  ? &fields.verdict
                                             : member.key == "reason" ? &fields.reason
                                                                      : nullptr;
    if (field == nullptr) continue;
    std::string_view text;
    *field = member.value.get(text) == simdjson::SUCCESS ? std::optional(text) : std::nullopt;
  }
  return fields;
}

}  // namespace orvane::forward
