#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::utf8 {

// One decoded code point and the number of bytes it took.
struct Decoded {
  char32_t code;
  std::size_t length;
};

// Decodes the UTF-8 sequence at the start of `text` (non-empty). Overlong forms, surrogates,
// values past U+10FFFF and truncated sequences give nothing.
std::optional<Decoded> decode(std::string_view text);

// Whether `text` is well-formed UTF-8.
bool valid(std::string_view text);

// Appends `code` encoded as UTF-8.
void append(std::string& out, char32_t code);

// Whether `code` has the Unicode White_Space property.
constexpr bool is_white_space(char32_t code) {
  return (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 || code == 0xA0 ||
         code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 ||
         code == 0x202F || code == 0x205F || code == 0x3000;
}

}  // namespace orvane::utf8
