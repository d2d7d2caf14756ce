// format_line on any message and fields. Input: a byte with the level (low three bits, modulo
// 5) and colour (bit 3), eight bytes of time (little-endian, folded into years 1970 to 9999),
// then the message and the fields separated by 0xFF bytes; a field's first byte picks its kind
// (modulo 5: display text, string value, integer, list, and a "log." metadata field).
//
// Properties: the line is the timestamp (checked against gmtime), the level word, the message
// with exactly the control characters of the rules escaped, each field in order, a line feed.
// A string value reads back to the original text; it shows raw no character that is a control,
// format, surrogate, private-use, unassigned or separator other than U+0020 (categories read
// from /usr/share/unicode/UnicodeData.txt), and no combining mark first or after an escape; and
// it escapes no other character.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "logging/log.hpp"

namespace {

using orvane::logging::Display;
using orvane::logging::Field;
using orvane::logging::Level;
using orvane::logging::Quoted;

// The code point of the well-formed UTF-8 sequence at the start of `s` and its length, or none.
std::optional<std::pair<char32_t, std::size_t>> decode(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  if (b(0) < 0x80) return std::pair{char32_t{b(0)}, std::size_t{1}};
  if (b(0) >= 0xC2 && b(0) <= 0xDF && cont(1)) {
    return std::pair{(char32_t{b(0)} & 0x1F) << 6 | (b(1) & 0x3F), std::size_t{2}};
  }
  if (b(0) >= 0xE0 && b(0) <= 0xEF &&
      cont(1, b(0) == 0xE0 ? 0xA0 : 0x80, b(0) == 0xED ? 0x9F : 0xBF) && cont(2)) {
    return std::pair{(char32_t{b(0)} & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F),
                     std::size_t{3}};
  }
  if (b(0) >= 0xF0 && b(0) <= 0xF4 &&
      cont(1, b(0) == 0xF0 ? 0x90 : 0x80, b(0) == 0xF4 ? 0x8F : 0xBF) && cont(2) && cont(3)) {
    return std::pair{
        (char32_t{b(0)} & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F),
        std::size_t{4}};
  }
  return std::nullopt;
}

// The message as the rules write it: five control characters as "\xNN", U+0080 to U+009F as
// "\u{NN}", everything else (bytes that are not UTF-8 included) unchanged.
std::string expected_message(std::string_view m) {
  std::string out;
  while (!m.empty()) {
    const auto d = decode(m);
    const std::size_t n = d ? d->second : 1;
    char esc[16] = {};
    if (d && (d->first == 0x07 || d->first == 0x08 || d->first == 0x0C || d->first == 0x1B ||
              d->first == 0x7F)) {
      std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned>(d->first));
      out += esc;
    } else if (d && d->first >= 0x80 && d->first <= 0x9F) {
      std::snprintf(esc, sizeof esc, "\\u{%x}", static_cast<unsigned>(d->first));
      out += esc;
    } else {
      out.append(m.substr(0, n));
    }
    m.remove_prefix(n);
  }
  return out;
}

enum class Kind : std::uint8_t { Shown, Hidden, Mark };

// Each code point's kind, from the Unicode Character Database's general categories; code points
// the file does not list are unassigned, so hidden.
const std::vector<Kind>& kinds() {
  static const std::vector<Kind> table = [] {
    std::vector<Kind> t(0x110000, Kind::Hidden);
    std::ifstream in("/usr/share/unicode/UnicodeData.txt");
    unsigned long first = 0;
    for (std::string line; std::getline(in, line);) {
      const std::size_t a = line.find(';');
      const std::size_t b = line.find(';', a + 1);
      const unsigned long code = std::stoul(line.substr(0, a), nullptr, 16);
      const std::string name = line.substr(a + 1, b - a - 1);
      const std::string cat = line.substr(b + 1, 2);
      const Kind kind = cat[0] == 'C' || cat == "Zl" || cat == "Zp" || (cat == "Zs" && code != 0x20)
                            ? Kind::Hidden
                        : cat[0] == 'M' ? Kind::Mark
                                        : Kind::Shown;
      if (name.ends_with(", First>")) {
        first = code;
        continue;
      }
      for (unsigned long c = name.ends_with(", Last>") ? first : code; c <= code; ++c) t[c] = kind;
    }
    return t;
  }();
  FUZZ_CHECK(table['A'] == Kind::Shown);  // the data is there
  return table;
}

// Whether a string value must show code point `c` escaped; `after_raw` when the character before
// it was written raw from the value.
bool must_escape(char32_t c, bool after_raw) {
  const Kind k = kinds()[c];
  return k == Kind::Hidden || (k == Kind::Mark && !after_raw);
}

// Reads a string value back from `s` (starting at its opening quote), advancing `s` past the
// closing quote. Fails on a raw character that must be escaped, a raw byte that is not UTF-8, an
// escape of a character that must not be, or a bad escape.
std::optional<std::string> read_quoted(std::string_view& s) {
  if (s.empty() || s[0] != '"') return std::nullopt;
  s.remove_prefix(1);
  std::string out;
  bool after_raw = false;
  while (!s.empty()) {
    if (s[0] == '"') {
      s.remove_prefix(1);
      return out;
    }
    if (s[0] != '\\') {
      const auto d = decode(s);
      if (!d || must_escape(d->first, after_raw)) return std::nullopt;
      out.append(s.substr(0, d->second));
      s.remove_prefix(d->second);
      after_raw = true;
      continue;
    }
    if (s.size() < 2) return std::nullopt;
    const char e = s[1];
    s.remove_prefix(2);
    const bool mark_allowed = after_raw;
    after_raw = false;
    if (e == '\\' || e == '"') {
      out.push_back(e);
    } else if (e == 't' || e == 'r' || e == 'n' || e == '0') {
      out.push_back(e == 't' ? '\t' : e == 'r' ? '\r' : e == 'n' ? '\n' : '\0');
    } else if (e == 'x' && s.size() >= 2) {
      const unsigned byte = std::stoul(std::string(s.substr(0, 2)), nullptr, 16);
      if (decode(std::string(1, static_cast<char>(byte)))) return std::nullopt;  // must be invalid
      out.push_back(static_cast<char>(byte));
      s.remove_prefix(2);
    } else if (e == 'u' && !s.empty() && s[0] == '{') {
      const std::size_t close = s.find('}');
      if (close == std::string_view::npos || close < 2) return std::nullopt;
      const unsigned long code = std::stoul(std::string(s.substr(1, close - 1)), nullptr, 16);
      if (code > 0x10FFFF) return std::nullopt;
      // Characters with an escape of their own never come as "\u{...}".
      if (code == '\\' || code == '"' || code == '\t' || code == '\r' || code == '\n' || code == 0)
        return std::nullopt;
      if (!must_escape(static_cast<char32_t>(code), mark_allowed)) return std::nullopt;
      // Encode it back to UTF-8 (the value was valid UTF-8 there).
      const auto c = static_cast<char32_t>(code);
      fuzz::append_utf8(out, c);
      s.remove_prefix(close + 1);
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string timestamp(std::int64_t micros) {
  const time_t secs = static_cast<time_t>(micros / 1'000'000);
  tm t{};
  gmtime_r(&secs, &t);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                static_cast<long long>(micros % 1'000'000));
  return text;
}

std::string line(std::int64_t micros, Level level, std::string_view message,
                 const std::vector<Field>& fields, bool colour) {
  std::string out;
  orvane::logging::format_line(out, micros, level, message, fields, colour);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  const auto level = static_cast<Level>((data[0] & 7) % 5);
  const bool colour = data[0] & 8;
  std::uint64_t raw = 0;
  for (int i = 0; i < 8; ++i) raw |= std::uint64_t{data[1 + i]} << (8 * i);
  // 1970-01-01 up to the end of 9999, the years four digits can show.
  const auto micros = static_cast<std::int64_t>(raw % 253402300800000000ull);

  std::vector<std::string> segments(1);
  for (std::size_t i = 9; i < size; ++i) {
    if (data[i] == 0xFF) {
      segments.emplace_back();
    } else {
      segments.back().push_back(static_cast<char>(data[i]));
    }
  }
  const std::string& message = segments[0];

  // The head: timestamp and level word, the same for every line of this input.
  static constexpr std::string_view kWords[] = {"ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
  static constexpr std::string_view kColours[] = {"\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m",
                                                  "\x1b[35m"};
  const auto index = static_cast<std::size_t>(level);
  const std::string head = colour ? "\x1b[2m" + timestamp(micros) + "\x1b[0m " +
                                        std::string(kColours[index]) + std::string(kWords[index]) +
                                        "\x1b[0m "
                                  : timestamp(micros) + " " + std::string(kWords[index]) + " ";

  FUZZ_CHECK(line(micros, level, message, {}, colour) == head + expected_message(message) + "\n");

  // Fields, after an empty message.
  std::vector<Field> fields;
  std::vector<std::string> names;
  std::vector<std::vector<std::uint16_t>> lists;
  names.reserve(segments.size());
  lists.reserve(segments.size());
  for (std::size_t i = 1; i < segments.size(); ++i) {
    const std::string& seg = segments[i];
    const int kind = seg.empty() ? 0 : static_cast<unsigned char>(seg[0]) % 5;
    const std::string_view value =
        seg.empty() ? std::string_view() : std::string_view(seg).substr(1);
    names.push_back(kind == 4 ? "log.meta" + std::to_string(i) : "f" + std::to_string(i));
    lists.emplace_back();
    for (std::size_t k = 0; k + 1 < value.size(); k += 2) {
      lists.back().push_back(static_cast<std::uint16_t>(static_cast<unsigned char>(value[k]) << 8 |
                                                        static_cast<unsigned char>(value[k + 1])));
    }
    std::uint64_t number = 0;
    for (std::size_t k = 0; k < value.size() && k < 8; ++k) {
      number |= std::uint64_t{static_cast<unsigned char>(value[k])} << (8 * k);
    }
    switch (kind) {
      case 0:
        fields.push_back({names.back(), Display{value}});
        break;
      case 2:
        fields.push_back({names.back(), number});
        break;
      case 3:
        fields.push_back({names.back(), std::span<const std::uint16_t>(lists.back())});
        break;
      default:
        fields.push_back({names.back(), Quoted{value}});
        break;
    }
  }
  const std::string with_fields = line(micros, level, "", fields, colour);
  FUZZ_CHECK(with_fields.starts_with(head) && with_fields.ends_with("\n"));
  std::string_view rest(with_fields);
  rest.remove_prefix(head.size());
  rest.remove_suffix(1);
  for (const Field& f : fields) {
    if (f.name.starts_with("log.")) continue;
    const std::string name_part = colour
                                      ? " \x1b[3m" + std::string(f.name) + "\x1b[0m\x1b[2m=\x1b[0m"
                                      : " " + std::string(f.name) + "=";
    FUZZ_CHECK(rest.starts_with(name_part));
    rest.remove_prefix(name_part.size());
    if (const auto* d = std::get_if<Display>(&f.value)) {
      FUZZ_CHECK(rest.starts_with(d->text));
      rest.remove_prefix(d->text.size());
    } else if (const auto* q = std::get_if<Quoted>(&f.value)) {
      const auto back = read_quoted(rest);
      FUZZ_CHECK(back && *back == q->text);
    } else if (const auto* n = std::get_if<std::uint64_t>(&f.value)) {
      const std::string digits = std::to_string(*n);
      FUZZ_CHECK(rest.starts_with(digits));
      rest.remove_prefix(digits.size());
    } else {
      const auto& list = std::get<std::span<const std::uint16_t>>(f.value);
      std::string text = "[";
      for (std::size_t k = 0; k < list.size(); ++k) {
        text += (k ? ", " : "") + std::to_string(list[k]);
      }
      text += "]";
      FUZZ_CHECK(rest.starts_with(text));
      rest.remove_prefix(text.size());
    }
  }
  FUZZ_CHECK(rest.empty());
  return 0;
}
