// handle_response on any outcome: a transport failure, or any status with any body, read whole
// or cut short. Input: a flag byte (1: transport failure, 2: body cut short), two bytes of
// status (big-endian, taken modulo 1000), then the body (or the failure text).
//
// The counters are checked against a reading of the body written here from the rules: exactly
// one JSON value with only space, tab, line feed and carriage return around it; flagged when it
// is an object whose "verdict" member is the string "block" or "alert". Strings must be UTF-8
// and surrogate escapes paired. Bodies with a number beyond the range of a double are left out:
// the JSON library refuses those, where the rules say nothing. The log lines go to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "forward/answer.hpp"
#include "forward/response.hpp"
#include "fuzz_check.hpp"
#include "logging/log.hpp"

namespace {

enum class Reading { Unreadable, Readable, OutOfRange };

// A strict reader of one JSON text that keeps the top-level "verdict" member (last one wins).
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Reading read() {
    skip_space();
    bool is_string = false;
    std::string ignored;
    if (!value(0, ignored, is_string))
      return out_of_range_ ? Reading::OutOfRange : Reading::Unreadable;
    skip_space();
    if (i_ != s_.size()) return Reading::Unreadable;
    return out_of_range_ ? Reading::OutOfRange : Reading::Readable;
  }

  bool top_level_object = false;
  std::optional<std::string> verdict;

 private:
  bool more() const { return i_ < s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }
  void skip_space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool value(int depth, std::string& text, bool& is_string) {
    is_string = false;
    if (!more()) return false;
    switch (peek()) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        is_string = true;
        return string(text);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool object(int depth) {
    if (depth == 0) top_level_object = true;
    ++i_;
    skip_space();
    if (more() && peek() == '}') return ++i_, true;
    for (;;) {
      std::string key, text;
      bool is_string = false;
      skip_space();
      if (!more() || peek() != '"' || !string(key)) return false;
      skip_space();
      if (!more() || peek() != ':') return false;
      ++i_;
      skip_space();
      if (!value(depth + 1, text, is_string)) return false;
      if (depth == 0 && key == "verdict") {
        verdict = is_string ? std::optional<std::string>(text) : std::nullopt;
      }
      skip_space();
      if (!more()) return false;
      if (peek() == '}') return ++i_, true;
      if (peek() != ',') return false;
      ++i_;
    }
  }

  bool array(int depth) {
    ++i_;
    skip_space();
    if (more() && peek() == ']') return ++i_, true;
    for (;;) {
      std::string text;
      bool is_string = false;
      skip_space();
      if (!value(depth + 1, text, is_string)) return false;
      skip_space();
      if (!more()) return false;
      if (peek() == ']') return ++i_, true;
      if (peek() != ',') return false;
      ++i_;
    }
  }

  bool digits() {
    const std::size_t start = i_;
    while (more() && peek() >= '0' && peek() <= '9') ++i_;
    return i_ > start;
  }

  bool number() {
    const std::size_t start = i_;
    if (more() && peek() == '-') ++i_;
    if (more() && peek() == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (more() && peek() == '.' && (++i_, !digits())) return false;
    if (more() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (more() && (peek() == '+' || peek() == '-')) ++i_;
      if (!digits()) return false;
    }
    const std::string token(s_.substr(start, i_ - start));
    if (!std::isfinite(std::strtod(token.c_str(), nullptr))) out_of_range_ = true;
    return true;
  }

  std::optional<std::uint32_t> hex4() {
    if (s_.size() - i_ < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return v;
  }

  // Length of the well-formed UTF-8 sequence at i_, 0 if there is none.
  std::size_t utf8_length() const {
    const unsigned char b = peek();
    const auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
      return i_ + k < s_.size() && static_cast<unsigned char>(s_[i_ + k]) >= lo &&
             static_cast<unsigned char>(s_[i_ + k]) <= hi;
    };
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
      return cont(1, b == 0xE0 ? 0xA0 : 0x80, b == 0xED ? 0x9F : 0xBF) && cont(2) ? 3 : 0;
    }
    if (b >= 0xF0 && b <= 0xF4) {
      return cont(1, b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF) && cont(2) && cont(3) ? 4
                                                                                             : 0;
    }
    return 0;
  }

  bool string(std::string& out) {
    ++i_;  // the opening quote
    while (more()) {
      const unsigned char c = peek();
      if (c == '"') return ++i_, true;
      if (c < 0x20) return false;
      if (c != '\\') {
        const std::size_t n = utf8_length();
        if (n == 0) return false;
        out.append(s_.substr(i_, n));
        i_ += n;
        continue;
      }
      if (++i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          auto code = hex4();
          if (!code || (*code >= 0xDC00 && *code <= 0xDFFF)) return false;
          if (*code >= 0xD800 && *code <= 0xDBFF) {
            if (!literal("\\u")) return false;
            const auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
          }
          fuzz::append_utf8(out, *code);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  bool out_of_range_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The classifier logs what it decides; keep those lines off the terminal.
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || dup2(null, STDOUT_FILENO) < 0) std::abort();
  close(null);
  (void)orvane::logging::install(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const bool failure = data[0] & 1;
  const bool cut_short = data[0] & 2;
  const long status = (data[1] << 8 | data[2]) % 1000;
  const std::string_view body(reinterpret_cast<const char*>(data + 3), size - 3);

  orvane::event::EbpfEvent event;
  event.src_ip = "198.18.0.2";
  event.dst_port = 8108;
  orvane::forward::Counters counters;
  orvane::forward::Outcome outcome =
      failure ? orvane::forward::Outcome(orvane::forward::TransportFailure{body})
              : orvane::forward::Outcome(orvane::forward::HttpResponse{status, body, !cut_short});
  static orvane::forward::AnswerReader answers;  // keeps its room between inputs, as the window's
  orvane::forward::handle_response(outcome, event, counters, answers);
  FUZZ_CHECK(counters.sent + counters.blocked <= 1);

  if (failure || status < 200 || status > 299 || cut_short) {
    FUZZ_CHECK(counters.sent == 0 && counters.blocked == 0);
    return 0;
  }
  Reader reader(body);
  const Reading reading = reader.read();
  if (reading == Reading::OutOfRange) return 0;
  if (reading == Reading::Unreadable) {
    FUZZ_CHECK(counters.sent == 0 && counters.blocked == 0);
    return 0;
  }
  const bool flagged = reader.top_level_object && reader.verdict &&
                       (*reader.verdict == "block" || *reader.verdict == "alert");
  FUZZ_CHECK(counters.blocked == (flagged ? 1u : 0u));
  FUZZ_CHECK(counters.sent == (flagged ? 0u : 1u));
  return 0;
}
