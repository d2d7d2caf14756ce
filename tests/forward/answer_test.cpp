// The answer reader must judge every body exactly as a full JSON document parser does, and find
// the same "verdict" and "reason" strings. nlohmann/json serves as the reference, with the one
// rule the sensor adds: only space, tab, line feed and carriage return may surround the value, so
// a byte order mark (which nlohmann skips) or a NUL byte (which it takes for the end) may not.
#include "forward/answer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace orvane::forward {
namespace {

struct Seen {
  bool readable = false;
  std::optional<std::string> verdict;
  std::optional<std::string> reason;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  if (!s.readable) return os << "unreadable";
  return os << "verdict=" << (s.verdict ? nlohmann::json(*s.verdict).dump() : "-")
            << " reason=" << (s.reason ? nlohmann::json(*s.reason).dump() : "-");
}

Seen reference(const std::string& body) {
  if (body.starts_with("\xEF\xBB\xBF") || body.find('\0') != std::string::npos) return {};
  const auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return {};
  Seen s{true, {}, {}};
  if (doc.is_object()) {
    if (auto it = doc.find("verdict"); it != doc.end() && it->is_string()) s.verdict = *it;
    if (auto it = doc.find("reason"); it != doc.end() && it->is_string()) s.reason = *it;
  }
  return s;
}

Seen ours(const std::string& body, AnswerReader& reader) {
  const auto got = reader.read(body);
  if (!got) return {};
  Seen s{true, {}, {}};
  if (got->verdict) s.verdict = std::string(*got->verdict);
  if (got->reason) s.reason = std::string(*got->reason);
  return s;
}

TEST(ReadAnswer, MatchesAFullParserOnEdgeCases) {
  const std::string cases[] = {
      // the collector's answers
      R"({"verdict":"block","reason":"scan"})", " \t\r\n{\"verdict\":\"alert\"}\n ",
      R"({"verdict":"allow"})", R"({"verdict":"Block"})", R"({"verdict":""})", "{}",
      R"({"verdict":true})", R"({"verdict":1,"reason":"x"})", R"({"reason":5,"verdict":"block"})",
      R"(["block"])", R"("block")", "null", "0", "-0.5e-3", "[]", "[[],{}]",
      // not exactly one value
      "", " ", R"({"verdict":"block"} x)", R"({"verdict":"block"}{})", "{", "}", "[1,]",
      R"({"a":1,})", R"({"a" 1})", R"({a:1})", "[1 2]", "tru", "nul", "True", "\x00",
      // members: last one wins, nested ones do not count, keys and values are unescaped
      R"({"verdict":"block","verdict":"allow"})", R"({"verdict":"allow","verdict":"block"})",
      R"({"verdict":"block","verdict":{"verdict":"x"}})", R"({"verdict":"block","verdict":[]})",
      R"({"x":{"verdict":"block"},"reason":"r"})", R"([{"verdict":"block"}])",
      R"({"verd\u0069ct":"bl\u006Fck","reason":"a\"b\\c\/d\b\f\n\r\t"})",
      R"({"verdict":"alert","reason":"\u00e9\u20ac\ud83d\ude00 \u0000 end"})",
      R"({"verdict":"alert","reason":"caf\u00e9 ok long enough to leave the small buffer"})",
      // strings: escapes, surrogates, control bytes, UTF-8 well-formedness
      R"(["\x"])", R"(["\u12"])", R"(["\u12G4"])", R"(["\ud83d"])", R"(["\ud83dx"])",
      R"(["\ude00"])", R"(["\ud83d\u0041"])", "[\"a\tb\"]", "[\"a\x01\"]", "[\"\x7f\"]",
      "[\"\xc3\xa9\"]", "[\"\xc3\"]", "[\"\xc0\xaf\"]", "[\"\xe0\x80\xaf\"]", "[\"\xed\xa0\x80\"]",
      "[\"\xf4\x90\x80\x80\"]", "[\"\xf0\x9f\x98\x80\"]", "[\"\xff\"]", "[\"\x80\"]",
      // numbers: grammar and range
      "01", "-", "1.", ".5", "1e", "1e+", "+1", "1E5", "-0", "18446744073709551615",
      "18446744073709551616", "-9223372036854775809", "1e308", "1e309", "-1e309", "1e-400",
      "1.7976931348623157e308", "1.7976931348623159e308", "0.00000000001e320", "100e306",
      std::string(400, '9'), "0." + std::string(400, '0') + "1", "[1e99999999999999999999]",
      "[1e-99999999999999999999]",
      // integers beyond 64 bits, which a double holds, next to strings that look like them
      R"({"verdict":"block","n":18446744073709551616})",
      R"({"n":-123456789012345678901234,"verdict":"alert","m":[99999999999999999999999]})",
      R"({"verdict":"123456789012345678901234","reason":"a\"123456789012345678901234"})",
      R"({"reason":"\\","verdict":"block","n":12345678901234567890123.5})",
      R"({"verdict":"block","n":012345678901234567890})",
      R"({"verdict":"block","n":123456789012345678901-2})",
      R"({"verdict":"block","n":true12345678901234567890})",
      R"({"verdict":"block","n":18446744073709551616,"m":1e309})",
      std::string(3000, '[') + "123456789012345678901" + std::string(3000, ']'),
      std::string(3000, '[') + "123456789012345678901" + std::string(2999, ']'),
      // a byte order mark, whole or broken
      "\xEF\xBB\xBF{\"verdict\":\"block\"}", "\xEF\xBB{}", "\xEF{}", " \xEF\xBB\xBF{}",
      // a NUL byte, which a lax reader takes for the end of the input
      std::string("{\"verdict\":\"block\"}\0", 20), std::string("0\0\n0", 4),
      // deep nesting
      std::string(5000, '[') + std::string(5000, ']'), std::string(5000, '[') + "]"};
  AnswerReader reader;
  for (const std::string& body : cases) {
    EXPECT_EQ(ours(body, reader), reference(body))
        << "body: "
        << nlohmann::json(body).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

// Random edits of valid answers reach the corners a table forgets.
TEST(ReadAnswer, MatchesAFullParserOnMutatedAnswers) {
  const std::string seeds[] = {
      R"({"verdict":"block","reason":"port scan \u00e9"})",
      R"( {"a":[1,-2.5e3,true,false,null,{"b":"c\n"}],"verdict":"alert"} )",
      R"({"reason":"\ud83d\ude00","verdict":"allow","n":12345678901234567890123})",
      "[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",0.1e-2,{}]"};
  const std::string alphabet =
      "{}[]\",:\\ \t\nutrfalsenl0123456789.-+eE/bdkcv\x01\x7f\xc3\xa9\xed\xf0\x80\xbf";
  std::mt19937 rng(20241216);
  AnswerReader reader;
  int checked = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string body = seeds[round % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !body.empty(); ++e) {
      const std::size_t at = rng() % body.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          body[at] = c;
          break;
        case 1:
          body.insert(body.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        default:
          body.erase(at, 1);
      }
    }
    const Seen want = reference(body);
    const Seen got = ours(body, reader);
    ASSERT_EQ(got, want) << "body: "
                         << nlohmann::json(body).dump(-1, ' ', false,
                                                      nlohmann::json::error_handler_t::replace);
    checked += want.readable ? 1 : 0;
  }
  // The edits must leave enough bodies readable for the fields to be compared, not only errors.
  EXPECT_GT(checked, 1000);
}

}  // namespace
}  // namespace orvane::forward
