// parse_ports on any text, against a plain reference written from the rules: split at every
// comma, trim Unicode White_Space from both ends by code point, then read an optional "+" and
// decimal digits up to 65535. The reference decodes UTF-8 forwards with its own strict decoder
// (an ill-formed byte stands for itself and is never white space).
#include <cstdint>
#include <string_view>
#include <vector>

#include "config/args.hpp"
#include "fuzz_check.hpp"

namespace {

constexpr char32_t kIllFormed = 0x110000;

// One code point of UTF-8 at the start of `s`, or kIllFormed for one byte.
char32_t next_code(std::string_view& s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && static_cast<unsigned char>(s[i]) >= lo &&
           static_cast<unsigned char>(s[i]) <= hi;
  };
  const auto bits = [&](std::size_t i) { return static_cast<char32_t>(s[i] & 0x3F); };
  char32_t code = kIllFormed;
  std::size_t length = 1;
  if (b0 < 0x80) {
    code = b0;
  } else if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    code = (char32_t{b0} & 0x1F) << 6 | bits(1), length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF &&
             cont(1, b0 == 0xE0 ? 0xA0 : 0x80, b0 == 0xED ? 0x9F : 0xBF) && cont(2)) {
    code = (char32_t{b0} & 0x0F) << 12 | bits(1) << 6 | bits(2), length = 3;
  } else if (b0 >= 0xF0 && b0 <= 0xF4 &&
             cont(1, b0 == 0xF0 ? 0x90 : 0x80, b0 == 0xF4 ? 0x8F : 0xBF) && cont(2) && cont(3)) {
    code = (char32_t{b0} & 0x07) << 18 | bits(1) << 12 | bits(2) << 6 | bits(3), length = 4;
  }
  s.remove_prefix(length);
  return code;
}

bool white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::vector<std::uint16_t> reference(std::string_view text) {
  std::vector<std::uint16_t> ports;
  std::vector<char32_t> piece;
  const auto finish = [&] {
    std::size_t begin = 0, end = piece.size();
    while (begin < end && white_space(piece[begin])) ++begin;
    while (end > begin && white_space(piece[end - 1])) --end;
    if (begin < end && piece[begin] == U'+') ++begin;
    std::uint32_t value = 0;
    bool ok = begin < end;
    for (std::size_t i = begin; ok && i < end; ++i) {
      ok = piece[i] >= U'0' && piece[i] <= U'9';
      value = value * 10 + (piece[i] - U'0');
      ok = ok && value <= 65535;
    }
    if (ok) ports.push_back(static_cast<std::uint16_t>(value));
    piece.clear();
  };
  while (!text.empty()) {
    const char32_t c = next_code(text);
    if (c == U',') {
      finish();
    } else {
      piece.push_back(c);
    }
  }
  finish();
  return ports;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(orvane::config::parse_ports(text) == reference(text));
  return 0;
}
