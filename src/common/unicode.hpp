#pragma once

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

// Text fit for a one-line message: well-formed, visible text is kept; a byte that is not UTF-8
// and an ASCII control character become "\xNN", any other hidden code point, and a combining
// mark that would draw on something other than the text's own previous character, "\u{hex}".
std::string escape_for_display(std::string_view text);

}  // namespace orvane::unicode
