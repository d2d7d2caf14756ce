#include "common/unicode.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace orvane::unicode {
namespace {

// Every code point's general category, read from the Unicode Character Database apart from the
// generator; code points the file does not list are unassigned (Cn).
std::vector<std::string> categories_from_ucd() {
  std::vector<std::string> cats(0x110000, "Cn");
  std::ifstream in("/usr/share/unicode/UnicodeData.txt");
  std::uint32_t range_start = 0;
  for (std::string line; std::getline(in, line);) {
    const std::size_t a = line.find(';');
    const std::size_t b = line.find(';', a + 1);
    const std::size_t c = line.find(';', b + 1);
    const auto code = static_cast<std::uint32_t>(std::stoul(line.substr(0, a), nullptr, 16));
    const std::string name = line.substr(a + 1, b - a - 1);
    const std::string cat = line.substr(b + 1, c - b - 1);
    if (name.ends_with(", First>")) {
      range_start = code;
    } else if (name.ends_with(", Last>")) {
      for (std::uint32_t x = range_start; x <= code; ++x) cats[x] = cat;
    } else {
      cats[code] = cat;
    }
  }
  return cats;
}

TEST(Unicode, ClassesFollowTheCharacterDatabase) {
  const std::vector<std::string> cats = categories_from_ucd();
  ASSERT_EQ(cats[0x41], "Lu") << "no /usr/share/unicode/UnicodeData.txt (package unicode-data)";
  std::size_t wrong = 0;
  for (char32_t code = 0; code < 0x110000; ++code) {
    const std::string& cat = cats[code];
    const bool want_hidden =
        cat[0] == 'C' || cat == "Zl" || cat == "Zp" || (cat == "Zs" && code != 0x20);
    const bool want_mark = cat[0] == 'M';
    if (hidden(code) != want_hidden || combining_mark(code) != want_mark) {
      if (++wrong <= 10)
        ADD_FAILURE() << std::hex << "U+" << static_cast<std::uint32_t>(code) << " " << cat;
    }
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(Unicode, EscapeForDisplay) {
  const std::pair<std::string, std::string> cases[] = {
      {"eth\xFF"
       "0 \xC3\xA1",
       "eth\\xff0 \xC3\xA1"},
      {"1\n\x1b[31mX", "1\\x0a\\x1b[31mX"},  // a line feed and a colour sequence
      {"a\tb\x7f\r", "a\\x09b\\x7f\\x0d"},
      {std::string("\0z", 2), "\\x00z"},
      {"\xC2\x85", "\\u{85}"},  // C1 control
      {"\xE2\x80\xAE"
       "abc",
       "\\u{202e}abc"},  // right-to-left override
      {"a\xE2\x80\xA8"
       "b",
       "a\\u{2028}b"},                // line separator
      {"\xC2\xA0", "\\u{a0}"},        // no-break space
      {"\xEE\x80\x80", "\\u{e000}"},  // private use
      {"\xEF\xB7\x90", "\\u{fdd0}"},  // non-character
      {"\xCD\xB8", "\\u{378}"},       // unassigned
      // A combining mark stays on a character of the text, not on what surrounds it.
      {"e\xCC\x81", "e\xCC\x81"},
      {"\xCC\x81x", "\\u{301}x"},
      {"\xFF\xCC\x81", "\\xff\\u{301}"},
      {"a b \xF0\x9F\x8C\x95 \xE4\xB8\xAD", "a b \xF0\x9F\x8C\x95 \xE4\xB8\xAD"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escaped(in, Escape::display), want) << in;
}

// The same texts in every style: each escapes what the one before it does, and more.
TEST(Unicode, EscapeStyles) {
  struct Case {
    std::string in;
    std::string terminal;
    std::string controls;
    std::string display;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain text 123", "plain text 123", "plain text 123", "plain text 123", "plain text 123"},
      {"\x07\x08\x0c\x1b[0m\x7f", "\\x07\\x08\\x0c\\x1b[0m\\x7f", "\\x07\\x08\\x0c\\x1b[0m\\x7f",
       "\\x07\\x08\\x0c\\x1b[0m\\x7f", "\\u{7}\\u{8}\\u{c}\\u{1b}[0m\\u{7f}"},
      {"a\tb\nc\rd", "a\tb\nc\rd", "a\\x09b\\x0ac\\x0dd", "a\\x09b\\x0ac\\x0dd", "a\\tb\\nc\\rd"},
      {std::string("\0\x01", 2), std::string("\0\x01", 2), "\\x00\\x01", "\\x00\\x01", "\\0\\u{1}"},
      {"q\"b\\", "q\"b\\", "q\"b\\", "q\"b\\", "q\\\"b\\\\"},
      {"\xC2\x85\xC2\x9F", "\\u{85}\\u{9f}", "\\u{85}\\u{9f}", "\\u{85}\\u{9f}", "\\u{85}\\u{9f}"},
      {"\xFF\xC2", "\xFF\xC2", "\\xff\\xc2", "\\xff\\xc2", "\\xff\\xc2"},
      {"\xE2\x80\xAE"
       "ab",
       "\xE2\x80\xAE"
       "ab",
       "\xE2\x80\xAE"
       "ab",
       "\\u{202e}ab", "\\u{202e}ab"},
      {"\xCC\x81x e\xCC\x81", "\xCC\x81x e\xCC\x81", "\xCC\x81x e\xCC\x81", "\\u{301}x e\xCC\x81",
       "\\u{301}x e\xCC\x81"},
      {"\n\xCC\x81", "\n\xCC\x81", "\\x0a\xCC\x81", "\\x0a\\u{301}", "\\n\\u{301}"},
      {"caf\xC3\xA9 \xF0\x9F\x8C\x95", "caf\xC3\xA9 \xF0\x9F\x8C\x95",
       "caf\xC3\xA9 \xF0\x9F\x8C\x95", "caf\xC3\xA9 \xF0\x9F\x8C\x95",
       "caf\xC3\xA9 \xF0\x9F\x8C\x95"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escaped(c.in, Escape::terminal), c.terminal) << c.in;
    EXPECT_EQ(escaped(c.in, Escape::controls), c.controls) << c.in;
    EXPECT_EQ(escaped(c.in, Escape::display), c.display) << c.in;
    EXPECT_EQ(escaped(c.in, Escape::quoted), c.quoted) << c.in;
  }
  // Appending keeps what is there.
  std::string out = "x=";
  append_escaped(out, "\x1b", Escape::terminal);
  EXPECT_EQ(out, "x=\\x1b");
}

}  // namespace
}  // namespace orvane::unicode
