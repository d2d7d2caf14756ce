/*
 * Ends the process at once, with status 70 or by a signal, after giving the queued log lines a
 * bounded time to leave.
 */
#include "process_end.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "common/file.hpp"
#include "logging/log.hpp"

namespace orvane::sensor {

void write_stderr(std::string_view text) { write_all(STDERR_FILENO, text); }

void drain_log(std::chrono::milliseconds at_most) {
  logging::flush(std::chrono::steady_clock::now() + at_most);
}

void abnormal_end(std::string_view message, std::string_view cause) {
  drain_log();
  write_stderr(std::string(message) + ": " + std::string(cause) + "\n");
  std::_Exit(70);
}

void end_by_signal(int sig, std::chrono::milliseconds drain) {
  drain_log(drain);
  // The default comes back before the raise; a handler still installed would catch the signal
  // instead.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
  std::_Exit(128 + sig);  // not reached: the default action of every stop signal ends the process
}

}  // namespace orvane::sensor
