// Process entry: the start-up steps in order, and the fatal error report.

// g++ 12 takes the main task's coroutine frame, which Asio's frame allocator takes from and
// returns to ::operator new and ::operator delete, for a mismatched pair once co_spawn is
// inlined into main: a false report, silenced for this file alone.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "capture/hand_over.hpp"
#include "capture/probe.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/named_fd.hpp"
#include "config/args.hpp"
#include "logging/log.hpp"
#include "process_end.hpp"
#include "sensor.hpp"
#include "service/hand_over.hpp"
#include "service/limits.hpp"

namespace {

using orvane::Error;
using orvane::NamedFd;
using orvane::Status;
using orvane::write_all;
using orvane::sensor::abnormal_end;
using orvane::sensor::drain_log;
using orvane::sensor::end_by_signal;
using orvane::sensor::Runtime;
using orvane::sensor::Sensor;
using orvane::sensor::write_stderr;
namespace capture = orvane::capture;
namespace config = orvane::config;
namespace logging = orvane::logging;
namespace service = orvane::service;

void install_log_facility() {
  if (Status installed = logging::install(logging::colour_from_no_color(std::getenv("NO_COLOR")));
      !installed) {
    abnormal_end("Unable to install global subscriber", installed.error().message());
  }
}

// The settings, or the end of the process: help, the version or a usage error.
config::Args parse_command_line(int argc, char** argv) {
  std::vector<std::string_view> arg_views(argv, argv + argc);
  auto parsed = config::parse_args(arg_views, config::process_env);
  if (auto* exit = std::get_if<config::ParseExit>(&parsed)) {
    drain_log();
    write_all(STDOUT_FILENO, exit->out);
    write_stderr(exit->err);
    std::_Exit(exit->status);
  }
  config::scrub_secret(argc, argv);
  return std::get<config::Args>(std::move(parsed));
}

// `orvane-sensor --release-pins PATH`: what a run with `--hand-over PATH` pinned there goes; the
// process ends here.
Status release_pins(const std::string& path) {
  auto released = service::release_pins(path, capture::kept_name);
  if (!released) return std::move(released).error().context("cannot release the pins in " + path);
  std::string names;
  for (const std::string& name : *released) names += (names.empty() ? "" : ", ") + name;
  drain_log();
  write_all(STDOUT_FILENO,
            fmt::format("released from {}: {}\n", path, names.empty() ? "nothing" : names));
  std::_Exit(0);
}

asio::awaitable<Status> main_task(Runtime& rt, int argc, char** argv) {
  install_log_facility();
  const config::Args args = parse_command_line(argc, argv);
  if (args.release_pins) co_return release_pins(*args.release_pins);
  Sensor sensor(rt, args);
  sensor.announce();
  if (Status s = sensor.check_tls_files(); !s) co_return s;
  if (Status s = sensor.build_forwarder(); !s) co_return s;
  sensor.handle_stop_signals();
  if (Status s = sensor.serve_metrics(); !s) co_return s;
  if (Status s = sensor.find_what_was_kept(); !s) co_return s;
  if (Status s = sensor.start_capture(); !s) co_return s;
  sensor.report_ready();
  if (Status s = sensor.watch_link(); !s) co_return s;
  sensor.start_loss_reports();
  if (Status s = co_await sensor.deliver_until_stopped(); !s) co_return s;
  co_return sensor.report_stopped();
}

// A descriptor 0, 1 or 2 left closed by whoever started us would be taken by the next file or
// socket opened (libcurl's), and log lines and reports would be written into it.
void open_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open takes the lowest free number: `fd` itself, since those below it are open by now.
    // Without /dev/null there is nothing better to put there.
    (void)open("/dev/null", O_RDWR);
  }
}

}  // namespace

int main(int argc, char** argv) {
  open_standard_streams();
  // Before any descriptor is opened: 3, 4, ... are the service manager's.
  std::vector<NamedFd> listen_fds = orvane::service::take_listen_fds();
  orvane::service::raise_open_files_limit();
  // The secret stands in the arguments or the environment from the start, and in memory later:
  // no core dump, and /proc/PID/* (environ, mem) becomes root's alone.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // A closed standard output must show up as a failed write, not end the process (the log
  // facility reports it and goes on). A disposition, not a handler: the kernel does the work.
  std::signal(SIGPIPE, SIG_IGN);
  // Declared before the workers, so dropped after the readers that use its maps.
  capture::Probe probe;
  std::optional<asio::thread_pool> workers;
  try {
    workers.emplace(std::max(1u, std::thread::hardware_concurrency()));
  } catch (const std::exception& e) {
    abnormal_end("Failed building the Runtime", e.what());
  }
  asio::io_context main_context(1);
  Runtime rt{main_context, *workers, probe, listen_fds};

  std::optional<Status> outcome;
  asio::co_spawn(rt.main, main_task(rt, argc, argv), [&](std::exception_ptr ep, Status status) {
    if (ep) {
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        outcome = Error(e.what()).context("internal failure");
      } catch (...) {
        outcome = Error("unknown exception").context("internal failure");
      }
    } else {
      outcome = std::move(status);
    }
  });
  rt.main.run();

  // A stop signal ended the run: the stop is done, and the signal ends the process.
  if (outcome && outcome->ok() && rt.stop_signal != 0) end_by_signal(rt.stop_signal);

  // Otherwise the main task ends only with an error: status 0 belongs to help alone.
  const Error error =
      outcome && !outcome->ok() ? outcome->error() : Error("the main task ended without an error");
  // The reader tasks are dropped with the runtime before the report.
  workers->stop();
  workers->join();
  drain_log();
  write_stderr(orvane::format_error_report(error));
  return 1;
}
