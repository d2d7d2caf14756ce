#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.hpp"

// The process-wide log output: one line per record on standard output, written by a thread of
// the facility so that a stalled reader never stops the caller.
namespace orvane::logging {

enum class Level : std::uint8_t { Error, Warn, Info, Debug, Trace };

// Field values: display text is written as is, a string value quoted and escaped.
struct Display {
  std::string_view text;
};
struct Quoted {
  std::string_view text;
};
using FieldValue = std::variant<Display, Quoted, std::uint64_t, std::span<const std::uint16_t>>;

struct Field {
  std::string_view name;
  FieldValue value;
};

// Records above this level are dropped before any formatting.
inline constexpr Level kMaxLevel = Level::Info;
constexpr bool enabled(Level level) { return level <= kMaxLevel; }

// Colour is off only when NO_COLOR holds a non-empty, valid UTF-8 value; `no_color` is the
// variable's value or null when unset.
bool colour_from_no_color(const char* no_color);

// Installs the output once per process. A second installation is refused.
Status install(bool colour);

// A structured event: message plus named fields in order. Never fails; does nothing until
// the output is installed.
void event(Level level, std::string_view message, std::initializer_list<Field> fields = {});

// A plain record (level and text), written exactly like an event without fields.
void record(Level level, std::string_view text);

// Waits until every line emitted so far has reached standard output (true), or `deadline`
// passes (false: a reader has stalled it). For the exits, so that log lines come before what
// follows them on standard error. True at once before installation.
bool flush(std::chrono::steady_clock::time_point deadline);

// Lines dropped since installation because standard output could not take them in time.
std::uint64_t dropped_lines();

// Appends one complete line (with its line feed) to `out`. `unix_micros` is the UTC wall-clock
// time in microseconds since the epoch. Fields named "log.*" are metadata and not written.
void format_line(std::string& out, std::int64_t unix_micros, Level level, std::string_view message,
                 std::span<const Field> fields, bool colour);

}  // namespace orvane::logging
