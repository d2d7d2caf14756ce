#include "common/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <span>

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

std::string escape_for_display(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool after_raw = false;  // a mark here draws on a character of the text itself
  while (!text.empty()) {
    const auto d = utf8::decode(text);
    if (!d || (d->code < 0x80 && hidden(d->code))) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      after_raw = false;
      continue;
    }
    if (hidden(d->code) || (!after_raw && combining_mark(d->code))) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d->code));
      after_raw = false;
    } else {
      out.append(text.substr(0, d->length));
      after_raw = true;
    }
    text.remove_prefix(d->length);
  }
  return out;
}

}  // namespace orvane::unicode
