#pragma once

#include <cstdint>

// Lower-case hexadecimal digits, for every place that writes them (addresses, escapes, digests).
namespace orvane::hex {

// The digit of the low four bits of `value`.
constexpr char digit(unsigned value) { return "0123456789abcdef"[value & 0xFu]; }

// Writes the two digits of `byte`, high nibble first; returns the position after them.
constexpr char* write_byte(char* out, std::uint8_t byte) {
  *out++ = digit(byte >> 4);
  *out++ = digit(byte);
  return out;
}

}  // namespace orvane::hex
