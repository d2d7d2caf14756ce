#include "logging/log.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <exception>

#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "logging/line_queue.hpp"

namespace orvane::logging {
namespace {

// The facility's only state: set once by install(), read by every thread afterwards.
std::atomic<int> g_state{0};  // 0 = not installed, 1 = plain, 2 = colour
// Made by install() and never destroyed: threads may log until the process ends, and the
// writer may be stuck in a write that only the end of the process interrupts.
std::atomic<LineQueue*> g_queue{nullptr};

// Room for the lines waiting for standard output: the longest banner (every port) fits.
constexpr std::size_t kQueueBytes = 512 * 1024;

void append_two(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void append_timestamp(std::string& out, std::int64_t unix_micros) {
  using namespace std::chrono;
  const sys_time<microseconds> time{microseconds(unix_micros)};
  const sys_days day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss<microseconds> clock(time - day);
  fmt::format_to(std::back_inserter(out), "{:04}-", static_cast<int>(date.year()));
  append_two(out, static_cast<unsigned>(date.month()));
  out.push_back('-');
  append_two(out, static_cast<unsigned>(date.day()));
  out.push_back('T');
  append_two(out, static_cast<unsigned>(clock.hours().count()));
  out.push_back(':');
  append_two(out, static_cast<unsigned>(clock.minutes().count()));
  out.push_back(':');
  append_two(out, static_cast<unsigned>(clock.seconds().count()));
  fmt::format_to(std::back_inserter(out), ".{:06}Z", clock.subseconds().count());
}

struct LevelStyle {
  std::string_view word;
  std::string_view colour;
};

constexpr LevelStyle style_of(Level level) {
  switch (level) {
    case Level::Error:
      return {"ERROR", "\x1b[31m"};
    case Level::Warn:
      return {" WARN", "\x1b[33m"};
    case Level::Info:
      return {" INFO", "\x1b[32m"};
    case Level::Debug:
      return {"DEBUG", "\x1b[34m"};
    case Level::Trace:
      break;
  }
  return {"TRACE", "\x1b[35m"};
}

// Hidden characters (unicode::hidden) in a string value are shown as escapes, so a value cannot
// hide text, break the line or drive the terminal.
void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  unicode::append_escaped(out, text, unicode::Escape::quoted);
  out.push_back('"');
}

void append_value(std::string& out, const FieldValue& value) {
  if (const auto* d = std::get_if<Display>(&value)) {
    out.append(d->text);
  } else if (const auto* q = std::get_if<Quoted>(&value)) {
    append_quoted(out, q->text);
  } else if (const auto* n = std::get_if<std::uint64_t>(&value)) {
    fmt::format_to(std::back_inserter(out), "{}", *n);
  } else {
    const auto& list = std::get<std::span<const std::uint16_t>>(value);
    out.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out += ", ";
      fmt::format_to(std::back_inserter(out), "{}", list[i]);
    }
    out.push_back(']');
  }
}

std::int64_t now_micros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

void emit(Level level, std::string_view message, std::span<const Field> fields) {
  if (!enabled(level)) return;
  LineQueue* const queue = g_queue.load(std::memory_order_acquire);
  if (queue == nullptr) return;
  const int state = g_state.load(std::memory_order_relaxed);
  thread_local std::string buffer = [] {
    std::string s;
    s.reserve(512);
    return s;
  }();
  buffer.clear();
  format_line(buffer, now_micros(), level, message, fields, state == 2);
  // One write per line, so lines of different threads never interleave; a full queue drops
  // the line rather than make the caller wait for standard output.
  queue->push(buffer);
}

}  // namespace

bool colour_from_no_color(const char* no_color) {
  return no_color == nullptr || *no_color == '\0' || !utf8::valid(no_color);
}

Status install(bool colour) {
  int expected = 0;
  if (!g_state.compare_exchange_strong(expected, colour ? 2 : 1, std::memory_order_acq_rel)) {
    return Error("a global log output has already been installed");
  }
  try {
    g_queue.store(new LineQueue(STDOUT_FILENO, kQueueBytes, colour), std::memory_order_release);
  } catch (const std::exception& e) {
    return Error(e.what()).context("cannot start the log writer");
  }
  return {};
}

bool flush(std::chrono::steady_clock::time_point deadline) {
  LineQueue* const queue = g_queue.load(std::memory_order_acquire);
  return queue == nullptr || queue->flush(deadline);
}

std::uint64_t dropped_lines() {
  LineQueue* const queue = g_queue.load(std::memory_order_acquire);
  return queue == nullptr ? 0 : queue->dropped();
}

void event(Level level, std::string_view message, std::initializer_list<Field> fields) {
  emit(level, message, std::span<const Field>(fields.begin(), fields.size()));
}

void record(Level level, std::string_view text) { emit(level, text, {}); }

void format_line(std::string& out, std::int64_t unix_micros, Level level, std::string_view message,
                 std::span<const Field> fields, bool colour) {
  const LevelStyle style = style_of(level);
  if (colour) {
    out += "\x1b[2m";
    append_timestamp(out, unix_micros);
    out += "\x1b[0m ";
    out += style.colour;
    out += style.word;
    out += "\x1b[0m ";
  } else {
    append_timestamp(out, unix_micros);
    out.push_back(' ');
    out += style.word;
    out.push_back(' ');
  }
  // The message keeps its text but shows terminal control characters as escapes.
  unicode::append_escaped(out, message, unicode::Escape::terminal);
  for (const Field& f : fields) {
    if (f.name.starts_with("log.")) continue;
    out.push_back(' ');
    if (colour) {
      out += "\x1b[3m";
      out += f.name;
      out += "\x1b[0m\x1b[2m=\x1b[0m";
    } else {
      out += f.name;
      out.push_back('=');
    }
    append_value(out, f.value);
  }
  out.push_back('\n');
}

}  // namespace orvane::logging
