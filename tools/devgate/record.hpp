// What devgate writes down: its lines on standard output with the --record copy of each event's
// line, and the --open-record and --time-record measurements. Handlers run on several threads;
// each line is written whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "options.hpp"

namespace devgate {

// Standard output, and the --record file for the per-event lines.
class Output {
 public:
  // Exits through usage_error when the --record file cannot be opened.
  Output(bool quiet, const std::string& record_path);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // A per-event line is left off standard output with --quiet, and is the only kind recorded.
  void line(const std::string& text, bool per_event);

 private:
  bool quiet_;
  std::FILE* record_ = nullptr;
  std::mutex mutex_;
};

// The --open-record and --time-record files; either may be absent.
class Timeline {
 public:
  // Exits through usage_error when a named file cannot be opened.
  explicit Timeline(const Options& opts);
  ~Timeline();
  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;

  // "event N open=K": K requests, event N included, were being answered when it was accepted.
  void opened(std::uint64_t number, std::uint64_t open_now);
  // "event N at=A us=T": read A after start, answered T after it was read.
  void answered(std::uint64_t number, std::chrono::microseconds at, std::chrono::microseconds us);

 private:
  std::FILE* open_record_ = nullptr;
  std::FILE* time_record_ = nullptr;
  std::mutex mutex_;
};

}  // namespace devgate
