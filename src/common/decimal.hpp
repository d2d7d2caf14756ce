#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>

// Unsigned decimal numbers read from a whole text, for settings, port lists and kernel files.
namespace orvane::decimal {

// Whether one leading '+' may come before the digits.
enum class Plus : bool { refused, allowed };

// Why a text is not a number. A text is looked at in this order: no digits at all, a character
// that is not a digit anywhere, then the value.
enum class Problem : std::uint8_t { empty, invalid_digit, too_large };

template <std::unsigned_integral T>
struct Parsed {
  T value = 0;
  std::optional<Problem> problem;
  explicit operator bool() const { return !problem; }
};

// `text` as a number of type T: the digits 0 to 9 and nothing else, after one '+' where `plus`
// allows it. Leading zeros are allowed.
template <std::unsigned_integral T>
Parsed<T> parse(std::string_view text, Plus plus = Plus::refused) {
  if (plus == Plus::allowed && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return {0, Problem::empty};
  for (const char c : text) {
    if (c < '0' || c > '9') return {0, Problem::invalid_digit};
  }
  // Digits only: the whole text is read, or it is too large.
  T value = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), value).ec != std::errc()) {
    return {0, Problem::too_large};
  }
  return {value, std::nullopt};
}

}  // namespace orvane::decimal
