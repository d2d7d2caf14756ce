#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <regex>

#include "logging/log.hpp"

namespace orvane::logging {
namespace {

constexpr std::int64_t kBannerTime = 1797253509123456;  // 2026-12-14T13:05:09.123456Z

std::string line(Level level, std::string_view message, std::initializer_list<Field> fields = {},
                 bool colour = false, std::int64_t micros = kBannerTime) {
  std::string out;
  format_line(out, micros, level, message, std::span<const Field>(fields.begin(), fields.size()),
              colour);
  return out;
}

TEST(LogLine, BannerWithoutColour) {
  const std::array<std::uint16_t, 7> ports{8108, 8332, 3000, 28332, 28333, 28334, 28335};
  EXPECT_EQ(line(Level::Info, "\U0001F315 OrvaneGate Sensor ONLINE \u2014 Tavorine Phase",
                 {{"iface", Display{"eth0"}},
                  {"gate", Display{"https://gate.example/x"}},
                  {"ports", std::span<const std::uint16_t>(ports)}}),
            "2026-12-14T13:05:09.123456Z  INFO \U0001F315 OrvaneGate Sensor ONLINE \u2014 Tavorine "
            "Phase iface=eth0 gate=https://gate.example/x "
            "ports=[8108, 8332, 3000, 28332, 28333, 28334, 28335]\n");
}

TEST(LogLine, ColourWrapsTimestampLevelAndFieldNamesOnly) {
  EXPECT_EQ(line(Level::Warn, "OrvaneGate verdict", {{"port", std::uint64_t{80}}}, true),
            "\x1b[2m2026-12-14T13:05:09.123456Z\x1b[0m \x1b[33m WARN\x1b[0m OrvaneGate verdict "
            "\x1b[3mport\x1b[0m\x1b[2m=\x1b[0m80\n");
}

TEST(LogLine, LevelWordsAndColours) {
  struct Case {
    Level level;
    std::string plain;
    std::string colour;
  };
  const Case cases[] = {{Level::Error, "ERROR", "\x1b[31mERROR\x1b[0m"},
                        {Level::Warn, " WARN", "\x1b[33m WARN\x1b[0m"},
                        {Level::Info, " INFO", "\x1b[32m INFO\x1b[0m"},
                        {Level::Debug, "DEBUG", "\x1b[34mDEBUG\x1b[0m"},
                        {Level::Trace, "TRACE", "\x1b[35mTRACE\x1b[0m"}};
  for (const auto& c : cases) {
    EXPECT_EQ(line(c.level, "m"), "2026-12-14T13:05:09.123456Z " + c.plain + " m\n");
    EXPECT_EQ(line(c.level, "m", {}, true),
              "\x1b[2m2026-12-14T13:05:09.123456Z\x1b[0m " + c.colour + " m\n");
  }
}

TEST(LogLine, TimestampIsUtcWithTruncatedMicroseconds) {
  EXPECT_EQ(line(Level::Info, "", {}, false, 951868799999999),
            "2000-02-29T23:59:59.999999Z  INFO \n");
  EXPECT_EQ(line(Level::Info, "", {}, false, 0), "1970-01-01T00:00:00.000000Z  INFO \n");
}

TEST(LogLine, MessageEscapesTerminalControlsOnly) {
  EXPECT_EQ(line(Level::Info,
                 "a\x07"
                 "b\x08"
                 "c\x0c"
                 "d\x1b[31me\x7f"
                 "f\tg\nh\xC2\x85i\xC2\x9Fj\xC2\xA0k"),
            "2026-12-14T13:05:09.123456Z  INFO a\\x07b\\x08c\\x0cd\\x1b[31me\\x7ff\tg\nh\\u{85}i"
            "\\u{9f}j\xC2\xA0k\n");
}

TEST(LogLine, FieldKinds) {
  const std::array<std::uint16_t, 0> none{};
  const std::array<std::uint16_t, 2> two{0, 65535};
  const std::string out =
      line(Level::Error, "m",
           {{"d", Display{"a \"b\"\n"}},
            {"q", Quoted{std::string_view("q\"\\\t\r\n\0\x01\x7f\xC2\xA0\xE2\x80\xA8z", 15)}},
            {"n", std::uint64_t{18446744073709551615ull}},
            {"e", std::span<const std::uint16_t>(none)},
            {"l", std::span<const std::uint16_t>(two)},
            {"log.target", Display{"hidden"}}});
  EXPECT_EQ(
      out,
      "2026-12-14T13:05:09.123456Z ERROR m d=a \"b\"\n"
      " q=\"q\\\"\\\\\\t\\r\\n\\0\\u{1}\\u{7f}\\u{a0}\\u{2028}z\" n=18446744073709551615 e=[] "
      "l=[0, 65535]\n");
}

TEST(LogLine, QuotedKeepsPrintableUnicode) {
  EXPECT_EQ(line(Level::Warn, "v", {{"reason", Quoted{"escaneo \xC3\xB1 \xF0\x9F\x8C\x95"}}}),
            "2026-12-14T13:05:09.123456Z  WARN v reason=\"escaneo \xC3\xB1 \xF0\x9F\x8C\x95\"\n");
}

TEST(LogLine, QuotedEscapesByCategory) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xEE\x80\x80", "\\u{e000}"},       // private use
      {"\xF3\xB0\x80\x80", "\\u{f0000}"},  // private use, plane 15
      {"\xEF\xB7\x90", "\\u{fdd0}"},       // non-character
      {"\xEF\xBF\xBF", "\\u{ffff}"},       // non-character
      {"\xCD\xB8", "\\u{378}"},            // unassigned
      {"\xF1\x80\x80\x80", "\\u{40000}"},  // unassigned plane
      {"\xE2\x80\xAE", "\\u{202e}"},       // format: right-to-left override
      {"\xE2\x81\xA6", "\\u{2066}"},       // format: isolate
      {"\xF3\xA0\x80\x81", "\\u{e0001}"},  // format: language tag
      {"\xE2\x80\xA9", "\\u{2029}"},       // paragraph separator
      {"\xE3\x80\x80", "\\u{3000}"},       // ideographic space
      {"\xE1\x9A\x80", "\\u{1680}"},       // ogham space mark
      {"e\xCC\x81", "e\xCC\x81"},          // combining acute on a letter of the value
      {"\xCC\x81", "\\u{301}"},            // ... first, it would draw on the quote
      {"\\\xCC\x81", "\\\\\\u{301}"},      // ... after an escape
      {"\xE2\x80\x8B\xE2\x83\x9D", "\\u{200b}\\u{20dd}"},        // enclosing mark after an escape
      {"\xE0\xA4\x95\xE0\xA4\xBF", "\xE0\xA4\x95\xE0\xA4\xBF"},  // Devanagari ki: spacing mark
      {"a b\xE4\xB8\xAD\xF0\x9F\x8C\x95", "a b\xE4\xB8\xAD\xF0\x9F\x8C\x95"},
  };
  for (const auto& [value, shown] : cases) {
    EXPECT_EQ(line(Level::Info, "m", {{"v", Quoted{value}}}),
              "2026-12-14T13:05:09.123456Z  INFO m v=\"" + shown + "\"\n")
        << value;
  }
}

TEST(Colour, NoColorRule) {
  EXPECT_TRUE(colour_from_no_color(nullptr));
  EXPECT_TRUE(colour_from_no_color(""));
  EXPECT_TRUE(colour_from_no_color("\xFF"));
  EXPECT_FALSE(colour_from_no_color("1"));
  EXPECT_FALSE(colour_from_no_color("false"));
}

TEST(Levels, OnlyInfoAndAboveAreWritten) {
  EXPECT_TRUE(enabled(Level::Error));
  EXPECT_TRUE(enabled(Level::Warn));
  EXPECT_TRUE(enabled(Level::Info));
  EXPECT_FALSE(enabled(Level::Debug));
  EXPECT_FALSE(enabled(Level::Trace));
}

// Captures what the installed facility writes to standard output.
class StdoutCapture {
 public:
  StdoutCapture() {
    EXPECT_EQ(pipe(fds_), 0);
    saved_ = dup(STDOUT_FILENO);
    dup2(fds_[1], STDOUT_FILENO);
  }
  std::string finish() {
    // Lines reach standard output through the facility's writer thread.
    EXPECT_TRUE(flush(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    close(fds_[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(fds_[0]);
    return out;
  }

 private:
  int fds_[2];
  int saved_;
};

TEST(Install, WritesEventsAndPlainRecordsAlikeAndDropsDebug) {
  StdoutCapture capture;
  event(Level::Info, "before install");
  ASSERT_TRUE(install(false).ok());
  EXPECT_FALSE(install(true).ok());
  event(Level::Debug, "debug event");
  record(Level::Trace, "trace record");
  record(Level::Error, "read_events error on cpu: boom");
  event(Level::Error, "read_events error on cpu: boom");
  const std::string out = capture.finish();
  const std::regex line_re(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z ERROR read_events error on cpu: boom\n)");
  const auto first = out.substr(0, out.size() / 2);
  const auto second = out.substr(out.size() / 2);
  EXPECT_TRUE(std::regex_match(first, line_re)) << out;
  EXPECT_TRUE(std::regex_match(second, line_re)) << out;
}

}  // namespace
}  // namespace orvane::logging
