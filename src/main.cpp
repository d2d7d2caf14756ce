// Process entry: start-up sequence and the fatal error report.
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "batching/batching_loop.hpp"
#include "capture/capture.hpp"
#include "common/channel.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "config/args.hpp"
#include "forward/forwarder.hpp"
#include "logging/log.hpp"

namespace {

using orvane::Error;
using orvane::Status;
namespace batching = orvane::batching;
namespace capture = orvane::capture;
namespace channel = orvane::channel;
namespace config = orvane::config;
namespace forward = orvane::forward;
namespace logging = orvane::logging;

// Events waiting between the readers and the batching loop; bounds their memory.
constexpr std::size_t kChannelCapacity = 1000;

using orvane::write_all;

void write_stderr(std::string_view text) { write_all(STDERR_FILENO, text); }

// Ends the process without unwinding: a failure of the runtime or of the log facility itself.
[[noreturn]] void abnormal_end(std::string_view message, std::string_view cause) {
  write_stderr(std::string(message) + ": " + std::string(cause) + "\n");
  std::_Exit(70);
}

// The async runtime: the main task runs on the main thread's context, reader tasks on the
// worker pool (one thread per CPU).
struct Runtime {
  asio::io_context& main;
  asio::thread_pool& workers;
};

asio::awaitable<Status> main_task(Runtime& rt, int argc, char** argv) {
  if (Status installed = logging::install(logging::colour_from_no_color(std::getenv("NO_COLOR")));
      !installed) {
    abnormal_end("Unable to install global subscriber", installed.error().message());
  }

  std::vector<std::string_view> arg_views(argv, argv + argc);
  auto parsed = config::parse_args(arg_views, config::process_env);
  if (auto* exit = std::get_if<config::ParseExit>(&parsed)) {
    write_all(STDOUT_FILENO, exit->out);
    write_stderr(exit->err);
    std::_Exit(exit->status);
  }
  const config::Args args = std::get<config::Args>(std::move(parsed));
  config::scrub_secret(argc, argv);

  const std::vector<std::uint16_t> ports = config::parse_ports(args.ports);
  logging::event(logging::Level::Info, logging::kMainTarget,
                 "\U0001F315 OrvaneGate Sensor ONLINE \u2014 Tavorine Phase",
                 {{"iface", logging::Display{args.iface}},
                  {"gate", logging::Display{args.gate_url}},
                  {"ports", std::span<const std::uint16_t>(ports)}});

  auto forwarder = forward::Forwarder::new_(rt.main.get_executor(), args.gate_url, args.hmac_secret,
                                            args.max_in_flight);
  if (!forwarder) co_return std::move(forwarder).error();
  const auto flush_interval = batching::flush_interval_from_ms(args.flush_interval_ms);
  auto [sender, receiver] = channel::make_channel<capture::EbpfEvent>(kChannelCapacity);

  if (Status started =
          capture::load_and_run(rt.workers.get_executor(), args.iface, ports, std::move(sender),
                                std::make_shared<capture::CaptureTallies>());
      !started) {
    co_return started;
  }
  logging::event(logging::Level::Info, logging::kMainTarget,
                 "eBPF program loaded on " + args.iface);

  co_return co_await batching::run_batching_loop(*forwarder, receiver, args.batch_size,
                                                 flush_interval, batching::Clock::now());
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output must show up as a failed write, not end the process (the log
  // facility reports it and goes on). A disposition, not a handler: the kernel does the work.
  std::signal(SIGPIPE, SIG_IGN);
  std::optional<asio::thread_pool> workers;
  try {
    workers.emplace(std::max(1u, std::thread::hardware_concurrency()));
  } catch (const std::exception& e) {
    abnormal_end("Failed building the Runtime", e.what());
  }
  asio::io_context main_context(1);
  Runtime rt{main_context, *workers};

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

  // The main task ends only with an error: status 0 belongs to help alone.
  const Error error =
      outcome && !outcome->ok() ? outcome->error() : Error("the main task ended without an error");
  // The reader tasks are dropped with the runtime before the report.
  workers->stop();
  workers->join();
  write_stderr(orvane::format_error_report(error));
  return 1;
}
