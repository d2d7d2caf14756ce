/*
 * Turns errno values and Error chains into text, either on one line for logs or as a report of
 * several lines.
 */
#include "common/error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace orvane {

// On Linux, ENOENT gives "No such file or directory (os error 2)".
std::string system_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

std::string describe(const Error& error) {
  std::string text;
  for (const auto& part : error.chain()) {
    if (!text.empty()) text += ": ";
    text += part;
  }
  return text;
}

namespace {

// Appends `text`, indenting every line after the first by `indent` spaces.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    out.append(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    out.append(indent, ' ');
    start = nl + 1;
  }
}

}  // namespace

// An error without causes is just its message and a newline. A single cause is indented by 4
// without a number; several are numbered from 0.
std::string format_error_report(const Error& error) {
  std::string out = "Error: ";
  out += error.message();
  const auto& chain = error.chain();
  if (chain.size() > 1) {
    out += "\n\nCaused by:";
    if (chain.size() == 2) {
      out += "\n    ";
      append_indented(out, chain[1], 4);
    } else {
      for (std::size_t i = 1; i < chain.size(); ++i) {
        // The number padded to 5 columns plus ": " takes 7, hence the indent of 7 that lines up a
        // cause's further lines.
        out += fmt::format("\n{:>5}: ", i - 1);
        append_indented(out, chain[i], 7);
      }
    }
  }
  out += '\n';
  return out;
}

}  // namespace orvane
