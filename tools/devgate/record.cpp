/*
 * Keeps devgate's lines whole when several threads write at once: each writer takes its object's
 * mutex, writes the line and flushes it before letting go, so a reader of the file sees an event
 * as soon as it is written. The constructors open the files for appending and end the process
 * through usage_error on failure; the destructors close them. A path left empty leaves its pointer
 * null, and the writers then skip that file.
 */
#include "record.hpp"

namespace devgate {

Output::Output(bool quiet, const std::string& record_path) : quiet_(quiet) {
  if (!record_path.empty()) {
    record_ = std::fopen(record_path.c_str(), "a");
    if (record_ == nullptr) usage_error("cannot open --record file '" + record_path + "'");
  }
}

Output::~Output() {
  if (record_ != nullptr) std::fclose(record_);
}

void Output::line(const std::string& text, bool per_event) {
  std::lock_guard lock(mutex_);
  if (!per_event || !quiet_) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  if (per_event && record_ != nullptr) {
    std::fwrite(text.data(), 1, text.size(), record_);
    std::fflush(record_);
  }
}

Timeline::Timeline(const Options& opts) {
  if (!opts.open_record.empty()) {
    open_record_ = std::fopen(opts.open_record.c_str(), "a");
    if (open_record_ == nullptr) {
      usage_error("cannot open --open-record file '" + opts.open_record + "'");
    }
  }
  if (!opts.time_record.empty()) {
    time_record_ = std::fopen(opts.time_record.c_str(), "a");
    if (time_record_ == nullptr) {
      usage_error("cannot open --time-record file '" + opts.time_record + "'");
    }
  }
}

Timeline::~Timeline() {
  if (open_record_ != nullptr) std::fclose(open_record_);
  if (time_record_ != nullptr) std::fclose(time_record_);
}

void Timeline::opened(std::uint64_t number, std::uint64_t open_now) {
  // Tested before the lock is taken: the pointer changes only in the constructor, so a run without
  // this file costs handlers no waiting.
  if (open_record_ == nullptr) return;
  std::lock_guard lock(mutex_);
  std::fprintf(open_record_, "event %llu open=%llu\n", static_cast<unsigned long long>(number),
               static_cast<unsigned long long>(open_now));
  std::fflush(open_record_);
}

void Timeline::answered(std::uint64_t number, std::chrono::microseconds at,
                        std::chrono::microseconds us) {
  if (time_record_ == nullptr) return;
  std::lock_guard lock(mutex_);
  std::fprintf(time_record_, "event %llu at=%lld us=%lld\n",
               static_cast<unsigned long long>(number), static_cast<long long>(at.count()),
               static_cast<long long>(us.count()));
  std::fflush(time_record_);
}

}  // namespace devgate
