#include "common/decimal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvane::decimal {
namespace {

struct Case {
  std::string text;
  Plus plus;
  std::optional<std::uint64_t> as_u64;  // nothing: refused with `u64_problem`
  std::optional<Problem> u64_problem;
  std::optional<std::uint16_t> as_u16;
};

TEST(Decimal, ReadsTheWholeTextOrSaysWhyNot) {
  using P = Problem;
  const Case cases[] = {
      {"0", Plus::refused, 0, {}, 0},
      {"007", Plus::refused, 7, {}, 7},
      {"65535", Plus::refused, 65535, {}, 65535},
      {"65536", Plus::refused, 65536, {}, {}},
      {"18446744073709551615", Plus::refused, 18446744073709551615ull, {}, {}},
      {"18446744073709551616", Plus::refused, {}, P::too_large, {}},
      {"+7", Plus::allowed, 7, {}, 7},
      {"+7", Plus::refused, {}, P::invalid_digit, {}},
      {"", Plus::refused, {}, P::empty, {}},
      {"+", Plus::allowed, {}, P::empty, {}},
      {"++1", Plus::allowed, {}, P::invalid_digit, {}},
      {"-1", Plus::allowed, {}, P::invalid_digit, {}},
      {" 1", Plus::refused, {}, P::invalid_digit, {}},
      {"1.5", Plus::refused, {}, P::invalid_digit, {}},
      // A character that is not a digit is reported before the size.
      {"99999999999999999999x", Plus::refused, {}, P::invalid_digit, {}},
  };
  for (const Case& c : cases) {
    const auto wide = parse<std::uint64_t>(c.text, c.plus);
    EXPECT_EQ(wide ? std::optional(wide.value) : std::nullopt, c.as_u64) << c.text;
    EXPECT_EQ(wide.problem, c.u64_problem) << c.text;
    const auto narrow = parse<std::uint16_t>(c.text, c.plus);
    EXPECT_EQ(narrow ? std::optional(narrow.value) : std::nullopt, c.as_u16) << c.text;
  }
}

}  // namespace
}  // namespace orvane::decimal
