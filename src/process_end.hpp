#pragma once

#include <chrono>
#include <string_view>

// How the sensor's process ends, whichever way: the log lines still queued go out first, so that
// they come before what follows on standard error.
namespace orvane::sensor {

void write_stderr(std::string_view text);

// A reader that has stalled standard output gets `at_most`, then the lines are dropped: the exit
// must not hang on it.
void drain_log(std::chrono::milliseconds at_most = std::chrono::seconds(1));

// Ends the process without unwinding: a failure of the runtime or of the log facility itself.
[[noreturn]] void abnormal_end(std::string_view message, std::string_view cause);

// Ends the process by `sig` with its default action, so that whoever waits for it sees exactly
// that signal.
[[noreturn]] void end_by_signal(int sig, std::chrono::milliseconds drain = std::chrono::seconds(1));

}  // namespace orvane::sensor
