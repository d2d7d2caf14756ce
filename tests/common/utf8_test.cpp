#include <gtest/gtest.h>

#include "common/utf8.hpp"

namespace orvane::utf8 {
namespace {

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"m\xC3\xA1s \xE2\x80\x94 \xF0\x9F\x8C\x95", true},
      {"\xFF", false},
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong "/"
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"ok\x80", false},            // stray continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(valid(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8, AppendRoundTripsThroughDecode) {
  for (const char32_t code : {U'\u0041', U'\u00A0', U'\u3000', U'\U0001F315'}) {
    std::string s;
    append(s, code);
    const auto d = decode(s);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->code, code);
    EXPECT_EQ(d->length, s.size());
  }
}

}  // namespace
}  // namespace orvane::utf8
