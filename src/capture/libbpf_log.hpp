#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace orvane::capture {

// Makes libbpf's output the sensor's: its warnings and notes become log records of the capture
// target, its debug output is dropped like the sensor's own, and the program load log it prints
// when the kernel refuses a program goes to the LoadLog open on that thread. libbpf has one
// print function per process; installing it again changes nothing.
void route_libbpf_output();

// libbpf's description of `err`, a positive errno value or one of libbpf's own codes (4000 on).
std::string libbpf_error_text(int err);

// The end of the verifier's log of a program the kernel refused while this object was open on
// the calling thread, for the error of that load. libbpf prints the log from inside the load
// call on the caller's thread, so opening one around the call catches that load's log alone.
class LoadLog {
 public:
  static constexpr std::size_t kMaxLines = 8;
  static constexpr std::size_t kMaxLineBytes = 200;

  LoadLog();
  ~LoadLog();
  LoadLog(const LoadLog&) = delete;
  LoadLog& operator=(const LoadLog&) = delete;

  // The last non-empty lines of the log, oldest first, each bounded and with control
  // characters shown as escapes; empty when no program was refused.

  // `error` with one more cause per kept line, after its own causes.
  Error explain(Error error) const;

  // Takes the text of one program load log, as libbpf prints it between its markers.
  void keep(std::string_view log);

 private:
  LoadLog* outer_;
  std::vector<std::string> lines_;
};

// The last `max_lines` non-empty lines of `text`, oldest first, each cut to `max_bytes` (at a
// character boundary, marked "...") and with control characters shown as "\xNN".
std::vector<std::string> tail_lines(std::string_view text, std::size_t max_lines,
                                    std::size_t max_bytes);

}  // namespace orvane::capture
