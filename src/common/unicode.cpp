#include "common/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <span>

#include "common/hex.hpp"
#include "common/utf8.hpp"

namespace orvane::unicode {
namespace {

struct Range {
  std::uint32_t first;
  std::uint32_t last;
};

#include "common/unicode_table.inc"

bool in(std::span<const Range> ranges, char32_t code) {
  // The first range that does not end before `code`.
  const auto it = std::partition_point(ranges.begin(), ranges.end(),
                                       [code](const Range& r) { return r.last < code; });
  return it != ranges.end() && it->first <= code;
}

}  // namespace

// Printable ASCII, most of what is shown, skips the search.
bool hidden(char32_t code) { return !(code >= 0x20 && code < 0x7F) && in(kHiddenRanges, code); }

bool combining_mark(char32_t code) { return code >= 0x300 && in(kMarkRanges, code); }

namespace {

// The two-character escapes of the quoted style; empty for any other byte.
constexpr std::string_view quote_escape(unsigned char b) {
  switch (b) {
    case '\\':
      return "\\\\";
    case '"':
      return "\\\"";
    case '\t':
      return "\\t";
    case '\r':
      return "\\r";
    case '\n':
      return "\\n";
    case '\0':
      return "\\0";
    default:
      return {};
  }
}

constexpr bool c1_control(char32_t code) { return code >= 0x80 && code <= 0x9F; }

// Whether `style` escapes the well-formed code point `code`; `after_raw`: the last thing written
// is a character of the text itself, on which a combining mark may draw.
bool escapes(Escape style, char32_t code, bool after_raw) {
  switch (style) {
    case Escape::terminal:
      return code == 0x07 || code == 0x08 || code == 0x0C || code == 0x1B || code == 0x7F ||
             c1_control(code);
    case Escape::controls:
      return code < 0x20 || code == 0x7F || c1_control(code);
    case Escape::display:
    case Escape::quoted:
      break;
  }
  return hidden(code) || (!after_raw && combining_mark(code));
}

void append_byte_escape(std::string& out, unsigned char byte) {
  char escape[4] = {'\\', 'x'};
  hex::write_byte(escape + 2, byte);
  out.append(escape, sizeof escape);
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, Escape style) {
  bool after_raw = false;
  while (!text.empty()) {
    const auto b = static_cast<unsigned char>(text[0]);
    // Printable ASCII, most of what is shown, is itself in every style but for quoting.
    if (b >= 0x20 && b < 0x7F && !(style == Escape::quoted && (b == '"' || b == '\\'))) {
      out.push_back(static_cast<char>(b));
      text.remove_prefix(1);
      after_raw = true;
      continue;
    }
    if (style == Escape::quoted) {
      if (const std::string_view escape = quote_escape(b); !escape.empty()) {
        out += escape;
        text.remove_prefix(1);
        after_raw = false;
        continue;
      }
    }
    const auto d = utf8::decode(text);
    if (!d) {
      // Not UTF-8: shown as the byte rather than passed on as a broken sequence, but for a log
      // message, which keeps its text.
      if (style == Escape::terminal) {
        out.push_back(static_cast<char>(b));
      } else {
        append_byte_escape(out, b);
      }
      text.remove_prefix(1);
      after_raw = false;
      continue;
    }
    if (!escapes(style, d->code, after_raw)) {
      out.append(text.substr(0, d->length));
      after_raw = true;
    } else if (d->code < 0x80 && style != Escape::quoted) {
      append_byte_escape(out, b);
      after_raw = false;
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(d->code));
      after_raw = false;
    }
    text.remove_prefix(d->length);
  }
}

std::string escaped(std::string_view text, Escape style) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, style);
  return out;
}

}  // namespace orvane::unicode
