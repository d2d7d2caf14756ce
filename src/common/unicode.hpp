#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Character classes for showing untrusted text to a reader, from the Unicode Character Database.
namespace orvane::unicode {

// Code points a reader cannot see, or that would break or reorder a line: controls, format
// characters, surrogates, private use, unassigned code points (non-characters included), and
// line, paragraph and space separators other than U+0020.
bool hidden(char32_t code);

// Combining marks (Mn, Mc, Me): drawn on the character before them.
bool combining_mark(char32_t code);

// How untrusted text is shown: each style escapes more than the one before it. An escaped byte or
// ASCII character is written "\xNN", any other escaped code point "\u{hex}" (in `quoted`, every
// escaped code point), both in lower-case hexadecimal.
enum class Escape : std::uint8_t {
  // Only what drives a terminal: BEL, BS, FF, ESC, DEL and the C1 controls. Everything else,
  // bytes that are not UTF-8 included, stays as it is (log messages).
  terminal,
  // Every control character (C0, DEL, C1) and every byte that is not UTF-8 (lines of another
  // program's output).
  controls,
  // As `controls`, and every other hidden code point, and a combining mark that would draw on
  // something other than the text's own previous character (one-line messages).
  display,
  // As `display`, for text between double quotes: backslash, double quote, tab, carriage
  // return, line feed and NUL become \\, \", \t, \r, \n and \0 (quoted log values).
  quoted,
};

// Appends `text` to `out` with the escapes of `style`.
void append_escaped(std::string& out, std::string_view text, Escape style);

// `text` with the escapes of `style`.
std::string escaped(std::string_view text, Escape style);

}  // namespace orvane::unicode
