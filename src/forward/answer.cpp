// A validating JSON reader that keeps only two top-level string members. A document library
// builds a tree of heap nodes for every answer; this reads the same grammar in one pass over the
// bytes and allocates nothing in steady state.
#include "forward/answer.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/utf8.hpp"

namespace orvane::forward {
namespace {

constexpr std::uint8_t kInObject = 1;
constexpr std::uint8_t kInArray = 2;

// Which top-level member a value belongs to.
enum class Target { None, Verdict, Reason };

class Reader {
 public:
  Reader(std::string_view body, AnswerScratch& scratch)
      : p_(reinterpret_cast<const unsigned char*>(body.data())),
        end_(p_ + body.size()),
        scratch_(scratch) {}

  std::optional<AnswerFields> read() {
    // A leading byte order mark is skipped; a partial one is an error.
    if (end_ - p_ >= 1 && *p_ == 0xEF) {
      if (end_ - p_ < 3 || p_[1] != 0xBB || p_[2] != 0xBF) return std::nullopt;
      p_ += 3;
    }
    auto& stack = scratch_.nesting;
    stack.clear();
    Target target = Target::None;
    skip_space();
    for (;;) {
      // A value. Anything but a string replaces an earlier string of the same member.
      if (p_ == end_) return std::nullopt;
      if (*p_ != '"') forget(target);
      switch (*p_) {
        case '{':
          ++p_;
          skip_space();
          if (p_ != end_ && *p_ == '}') {
            ++p_;
            break;
          }
          stack.push_back(kInObject);
          if (!member_key(target)) return std::nullopt;
          continue;
        case '[':
          ++p_;
          skip_space();
          if (p_ != end_ && *p_ == ']') {
            ++p_;
            break;
          }
          stack.push_back(kInArray);
          target = Target::None;
          continue;
        case '"':
          if (!string_value(target)) return std::nullopt;
          target = Target::None;
          break;
        case 't':
          if (!literal("true")) return std::nullopt;
          break;
        case 'f':
          if (!literal("false")) return std::nullopt;
          break;
        case 'n':
          if (!literal("null")) return std::nullopt;
          break;
        default:
          if (!number()) return std::nullopt;
          break;
      }
      target = Target::None;

      // After a value: close containers, or go on to the next element.
      for (;;) {
        skip_space();
        if (stack.empty()) {
          if (p_ != end_) return std::nullopt;
          return fields_;
        }
        if (p_ == end_) return std::nullopt;
        const std::uint8_t in = stack.back();
        if (*p_ == ',') {
          ++p_;
          skip_space();
          if (in == kInObject && !member_key(target)) return std::nullopt;
          break;
        }
        if ((in == kInObject && *p_ == '}') || (in == kInArray && *p_ == ']')) {
          ++p_;
          stack.pop_back();
          continue;
        }
        return std::nullopt;
      }
    }
  }

 private:
  void forget(Target target) {
    if (target == Target::Verdict) fields_.verdict.reset();
    if (target == Target::Reason) fields_.reason.reset();
  }

  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, whose value must be a finite double.
  bool number() {
    const unsigned char* start = p_;
    auto digit = [&] { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; };
    if (p_ != end_ && *p_ == '-') ++p_;
    if (!digit()) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit()) ++p_;
    }
    bool plain = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_, plain = false;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_, plain = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    if (plain && p_ - start <= 20) return true;  // within 64 bits, or finite anyway
    double value = 0;
    const auto [ptr, ec] = std::from_chars(reinterpret_cast<const char*>(start),
                                           reinterpret_cast<const char*>(p_), value);
    if (ec == std::errc()) return true;
    if (ec != std::errc::result_out_of_range) return false;
    // Too small rounds to zero, which is finite; only too large fails.
    return !magnitude_at_least_one(start, p_);
  }

  // Whether a number text too far out of range for a double is huge rather than tiny: the
  // decimal exponent of its first significant digit, plus the written exponent, is not negative.
  static bool magnitude_at_least_one(const unsigned char* p, const unsigned char* end) {
    if (*p == '-') ++p;
    auto digit = [&] { return p != end && *p >= '0' && *p <= '9'; };
    long long integer_digits = 0, lead = -1;
    for (; digit(); ++p, ++integer_digits) {
      if (lead < 0 && *p != '0') lead = integer_digits;
    }
    long long magnitude = 0;
    bool found = lead >= 0;
    if (found) magnitude = integer_digits - lead - 1;
    if (p != end && *p == '.') {
      ++p;
      for (long long j = 0; digit(); ++p, ++j) {
        if (!found && *p != '0') found = true, magnitude = -(j + 1);
      }
    }
    if (!found) return false;  // zero
    long long exponent = 0;
    if (p != end && (*p == 'e' || *p == 'E')) {
      ++p;
      const bool negative = *p == '-';
      if (*p == '+' || *p == '-') ++p;
      // Capped: a number's own digits (at most the body's length) cannot outweigh the cap.
      for (; digit(); ++p) exponent = std::min(exponent * 10 + (*p - '0'), 1'000'000'000'000LL);
      if (negative) exponent = -exponent;
    }
    return magnitude + exponent >= 0;
  }

  static int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(unsigned& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int v = hex_value(p_[i]);
      if (v < 0) return false;
      out = out * 16 + static_cast<unsigned>(v);
    }
    p_ += 4;
    return true;
  }

  // One well-formed UTF-8 sequence (RFC 3629) of at least two bytes, starting at p_.
  bool utf8_sequence() {
    const unsigned char b = *p_;
    int more = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
      more = 1;
    } else if (b == 0xE0) {
      more = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      more = 2;
    } else if (b == 0xED) {
      more = 2, hi = 0x9F;
    } else if (b == 0xF0) {
      more = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      more = 3;
    } else if (b == 0xF4) {
      more = 3, hi = 0x8F;
    } else {
      return false;
    }
    if (end_ - p_ <= more) return false;
    if (p_[1] < lo || p_[1] > hi) return false;
    for (int i = 2; i <= more; ++i) {
      if (p_[i] < 0x80 || p_[i] > 0xBF) return false;
    }
    p_ += more + 1;
    return true;
  }

  // A string starting at the opening quote. Its decoded text goes to `decoded` only when it has
  // escapes (decoded stays null otherwise: the raw text between the quotes is the value, and
  // `raw` is set to it).
  bool string(std::string* decoded, std::string_view& raw) {
    ++p_;  // the quote
    const unsigned char* start = p_;
    bool escaped = false;
    for (;;) {
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c < 0x80 && c != '\\') {
        ++p_;
        continue;
      }
      if (c >= 0x80) {
        if (!utf8_sequence()) return false;
        continue;
      }
      // An escape: from here on the text is decoded.
      if (!escaped && decoded != nullptr) {
        decoded->assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
      }
      escaped = true;
      if (!escape(decoded)) return false;
      // Plain bytes after an escape are copied as they are passed.
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && *p_ >= 0x20) {
        const unsigned char* run = p_;
        if (*p_ >= 0x80) {
          if (!utf8_sequence()) return false;
        } else {
          ++p_;
        }
        if (decoded != nullptr) {
          decoded->append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
        }
      }
    }
    raw = std::string_view(reinterpret_cast<const char*>(start),
                           static_cast<std::size_t>(p_ - start));
    ++p_;  // the closing quote
    if (!escaped && decoded != nullptr) decoded->clear();
    has_escapes_ = escaped;
    return true;
  }

  bool escape(std::string* decoded) {
    ++p_;  // the backslash
    if (p_ == end_) return false;
    const unsigned char c = *p_++;
    char simple = 0;
    switch (c) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case '/':
        simple = '/';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u': {
        unsigned cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate needs its low half right after it.
          unsigned low = 0;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (decoded != nullptr) utf8::append(*decoded, static_cast<char32_t>(cp));
        return true;
      }
      default:
        return false;
    }
    if (decoded != nullptr) decoded->push_back(simple);
    return true;
  }

  // A member's key, then its colon; sets `target` when the member is one of ours at top level.
  bool member_key(Target& target) {
    if (p_ == end_ || *p_ != '"') return false;
    std::string_view raw;
    if (!string(&scratch_.key, raw)) return false;
    const std::string_view key = has_escapes_ ? std::string_view(scratch_.key) : raw;
    target = Target::None;
    if (scratch_.nesting.size() == 1) {
      if (key == "verdict") target = Target::Verdict;
      if (key == "reason") target = Target::Reason;
    }
    skip_space();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skip_space();
    return true;
  }

  bool string_value(Target target) {
    std::string* room = target == Target::Verdict  ? &scratch_.verdict
                        : target == Target::Reason ? &scratch_.reason
                                                   : nullptr;
    std::string_view raw;
    if (!string(room, raw)) return false;
    if (target == Target::None) return true;
    const std::string_view text = has_escapes_ ? std::string_view(*room) : raw;
    (target == Target::Verdict ? fields_.verdict : fields_.reason) = text;
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  AnswerScratch& scratch_;
  AnswerFields fields_;
  bool has_escapes_ = false;
};

}  // namespace

std::optional<AnswerFields> read_answer(std::string_view body, AnswerScratch& scratch) {
  return Reader(body, scratch).read();
}

}  // namespace orvane::forward
