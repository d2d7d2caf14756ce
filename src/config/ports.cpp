/*
 * Turns a comma-separated text into port numbers. parse_ports cuts the text at each comma, trims
 * Unicode white space from both ends of the piece and parses what is left as a 16-bit decimal. A
 * piece that does not parse is skipped without an error.
 */
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/decimal.hpp"
#include "common/utf8.hpp"
#include "config/args.hpp"

namespace orvane::config {
namespace {

// Length of the White_Space character that starts (or ends) `text`, 0 if none.
std::size_t leading_space(std::string_view text) {
  const auto d = utf8::decode(text);
  return d && utf8::is_white_space(d->code) ? d->length : 0;
}

std::size_t trailing_space(std::string_view text) {
  // White space characters are at most three bytes long.
  for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
    const std::string_view tail = text.substr(text.size() - len);
    const auto d = utf8::decode(tail);
    // Only a character that fills the whole tail counts: U+3000 is E3 80 80, so it is recognised
    // at three bytes, not at one or two.
    if (d && d->length == len) return utf8::is_white_space(d->code) ? len : 0;
  }
  return 0;
}

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = leading_space(text);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    const std::size_t n = trailing_space(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace

std::vector<std::uint16_t> parse_ports(std::string_view text) {
  std::vector<std::uint16_t> ports;
  while (true) {
    const std::size_t comma = text.find(',');
    const auto port =
        decimal::parse<std::uint16_t>(trim(text.substr(0, comma)), decimal::Plus::allowed);
    if (port) ports.push_back(port.value);
    // Tested after the parse, so the piece behind the last comma is read too.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return ports;
}

}  // namespace orvane::config
