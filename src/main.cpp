// Process entry: start-up sequence and the fatal error report.
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "batching/batching_loop.hpp"
#include "batching/stop.hpp"
#include "capture/bans.hpp"
#include "capture/capture.hpp"
#include "capture/link_watch.hpp"
#include "capture/losses.hpp"
#include "common/channel.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/health.hpp"
#include "config/args.hpp"
#include "forward/collector_check.hpp"
#include "forward/forwarder.hpp"
#include "logging/log.hpp"
#include "metrics/server.hpp"
#include "service/heartbeat.hpp"
#include "service/limits.hpp"
#include "service/notify.hpp"
#ifdef ORVANE_TEST_HOOKS
#include "support/sensor_hooks.hpp"
#endif

namespace {

using orvane::Error;
using orvane::Status;
namespace batching = orvane::batching;
namespace capture = orvane::capture;
namespace channel = orvane::channel;
namespace config = orvane::config;
namespace event = orvane::event;
namespace forward = orvane::forward;
namespace logging = orvane::logging;
namespace metrics = orvane::metrics;
namespace service = orvane::service;

// Events waiting between the readers and the batching loop; bounds their memory.
constexpr std::size_t kChannelCapacity = 1000;

using orvane::write_all;

void write_stderr(std::string_view text) { write_all(STDERR_FILENO, text); }

// Before every end of the process: the log lines still queued go out first, so that they come
// before what follows on standard error. A reader that has stalled standard output gets a second,
// then they are dropped: the exit must not hang on it.
void drain_log(std::chrono::milliseconds at_most = std::chrono::seconds(1)) {
  logging::flush(std::chrono::steady_clock::now() + at_most);
}

// Ends the process without unwinding: a failure of the runtime or of the log facility itself.
[[noreturn]] void abnormal_end(std::string_view message, std::string_view cause) {
  drain_log();
  write_stderr(std::string(message) + ": " + std::string(cause) + "\n");
  std::_Exit(70);
}

// The async runtime: the main task runs on the main thread's context, reader tasks on the
// worker pool (one thread per CPU). The probe belongs to main, which drops it after the workers.
struct Runtime {
  asio::io_context& main;
  asio::thread_pool& workers;
  capture::Probe& probe;
  int stop_signal = 0;  // the signal that stopped the sensor, to end with once the stop is done
};

// The signals that begin an orderly stop.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::string_view signal_name(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "none";  // the stop began because capture ended
  }
}

// The totals the stop's ledger reads. Records in the kernel rings are taken only when the probe
// says how many it emitted; without its tallies, what the readers have not read yet is not known.
batching::StopReading read_stop_totals(const capture::CaptureTallies& tallies,
                                       const capture::CounterMap* counters,
                                       const forward::ForwardStats& stats) {
  const auto emitted = counters != nullptr ? counters->read() : std::nullopt;
  const forward::Ended ended = stats.ended();
  return {.taken = emitted ? emitted->packet.emitted + emitted->security.emitted
                           : tallies.packet.read.load(std::memory_order_relaxed) +
                                 tallies.security.read.load(std::memory_order_relaxed),
          .undecodable = tallies.packet.undecodable.load(std::memory_order_relaxed) +
                         tallies.security.undecodable.load(std::memory_order_relaxed),
          .delivered = ended.delivered,
          .failed = ended.failed};
}

// Ends the process by `sig` with its default action, so that whoever waits for it sees exactly
// that signal.
[[noreturn]] void end_by_signal(int sig,
                                std::chrono::milliseconds drain = std::chrono::seconds(1)) {
  drain_log(drain);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
  std::_Exit(128 + sig);  // not reached: the default action of every stop signal ends the process
}

std::size_t distinct_ports(std::vector<std::uint16_t> ports) {
  std::sort(ports.begin(), ports.end());
  return static_cast<std::size_t>(std::unique(ports.begin(), ports.end()) - ports.begin());
}

// One look at the collector, off the main thread, once capture runs: a mistake in its settings
// shows now, once, naming the setting, and /readyz tells it too. Start-up goes on either way:
// the collector may just be down for now.
std::unique_ptr<forward::CollectorCheck> check_collector_once(const std::string& gate_url,
                                                              const std::string& shown_url,
                                                              const forward::TlsFiles& tls,
                                                              orvane::Health& health) {
  return forward::CollectorCheck::start(
      gate_url, shown_url, tls, [&health](const std::optional<forward::CheckFailure>& failure) {
        if (!failure) return;
        logging::event(logging::Level::Warn, logging::kMainTarget,
                       "the collector could not be reached at start-up; events are tried all the "
                       "same",
                       {{"cause", logging::Quoted{failure->cause}},
                        {"setting", logging::Quoted{failure->setting}}});
        health.set_note("collector check at start-up failed: " + failure->cause + " (" +
                        failure->setting + ")");
      });
}

asio::awaitable<Status> main_task(Runtime& rt, int argc, char** argv) {
  if (Status installed = logging::install(logging::colour_from_no_color(std::getenv("NO_COLOR")));
      !installed) {
    abnormal_end("Unable to install global subscriber", installed.error().message());
  }

  std::vector<std::string_view> arg_views(argv, argv + argc);
  auto parsed = config::parse_args(arg_views, config::process_env);
  if (auto* exit = std::get_if<config::ParseExit>(&parsed)) {
    drain_log();
    write_all(STDOUT_FILENO, exit->out);
    write_stderr(exit->err);
    std::_Exit(exit->status);
  }
  const config::Args args = std::get<config::Args>(std::move(parsed));
  config::scrub_secret(argc, argv);

  const std::vector<std::uint16_t> ports = config::parse_ports(args.ports);
  const std::string shown_gate = config::redact_url(args.gate_url);
  logging::event(logging::Level::Info, logging::kMainTarget,
                 "\U0001F315 OrvaneGate Sensor ONLINE \u2014 Tavorine Phase",
                 {{"iface", logging::Display{args.iface}},
                  {"gate", logging::Display{shown_gate}},
                  {"ports", std::span<const std::uint16_t>(ports)}});
  // Bad pieces of the port list are dropped without a word; a list left empty says so once.
  if (ports.empty()) {
    logging::event(logging::Level::Warn, logging::kMainTarget,
                   "no destination port is watched: no packet event can come",
                   {{"ports", logging::Quoted{args.ports}}});
  }
  if (args.hmac_secret.empty()) {
    logging::event(logging::Level::Warn, logging::kMainTarget,
                   "the HMAC secret is empty: requests are signed with an empty key");
  }

  // The operator's TLS files are checked before anything is attached: a wrong one stops here.
  forward::TlsFiles tls{args.gate_ca_file, args.gate_client_cert, args.gate_client_key};
  auto tls_checked = forward::check_tls_files(tls);
  if (!tls_checked) co_return std::move(tls_checked).error();
  if (tls_checked->key_readable_by_others) {
    logging::event(logging::Level::Warn, logging::kMainTarget,
                   "the client key file is readable by other users",
                   {{"path", logging::Quoted{*args.gate_client_key}}});
  }

  const forward::TlsFiles tls_files = tls;  // shares what was read with the forwarder's copy
  // Made once the probe is loaded; the forwarder hands it the "block" verdicts meanwhile, and
  // the metrics thread reads it.
  std::unique_ptr<capture::BanList> ban_list;
  std::atomic<capture::BanList*> bans{nullptr};
  forward::BlockHook on_block;
  if (args.enforce_block) {
    on_block = [&bans](const event::EbpfEvent& e, std::string_view reason) {
      if (capture::BanList* b = bans.load()) b->ban(e.src_ip, reason);
    };
  }
  auto forwarder = forward::Forwarder::new_(rt.main.get_executor(), args.gate_url, args.hmac_secret,
                                            {.max_in_flight = args.max_in_flight,
                                             .adaptive = args.adaptive_in_flight,
                                             .outage_hold = args.outage_hold,
                                             .tls = std::move(tls),
                                             .on_block = std::move(on_block)});
  if (!forwarder) co_return std::move(forwarder).error();
  const auto flush_interval = batching::duration_from_ms(args.flush_interval_ms);
  auto [sender, receiver] = channel::make_channel<event::EbpfEvent>(kChannelCapacity);
  const auto main_executor = rt.main.get_executor();
  service::Notifier notifier = service::Notifier::from_environment();
  orvane::Health health;

  const auto tallies = std::make_shared<capture::CaptureTallies>();
  // Set once the probe is loaded; read from the metrics thread meanwhile.
  std::atomic<const capture::CounterMap*> counters{nullptr};

  // A stop signal begins the stop; a second one, arriving while it runs, finds the default
  // action back in place and ends the process at once.
  batching::Stop stop(
      main_executor, *forwarder, receiver, batching::duration_from_ms(args.stop_timeout_ms),
      [&] { return read_stop_totals(*tallies, counters.load(), forwarder->stats()); });
  std::shared_ptr<capture::LinkWatch> watch;
  std::optional<Error> capture_lost;
  const auto begin_stop = [&](int sig) {
    if (stop.begun()) return false;
    const auto since = batching::Clock::now();
    health.set_ready(false);
    notifier.stopping("stopping: delivering what is pending");
    if (watch) watch->stop();
    rt.probe.detach();  // nothing new enters the rings, nor the probe's tallies
    rt.probe.end_readers();
    stop.begin(since);  // the ledger opens once nothing new can be taken
    logging::event(logging::Level::Info, logging::kMainTarget, "stopping the sensor",
                   {{"signal", logging::Display{signal_name(sig)}},
                    {"pending", stop.ledger().pending()},
                    {"deadline_ms", args.stop_timeout_ms}});
    return true;
  };
  asio::signal_set signals(rt.main);
  for (const int sig : kStopSignals) signals.add(sig);
  std::function<void(const asio::error_code&, int)> on_signal = [&](const asio::error_code& ec,
                                                                    int sig) {
    if (ec) return;
    // A second signal, or one after a stop that began without a signal, ends the process at
    // once, with what the log queue can write in a moment.
    if (stop.begun()) end_by_signal(sig, std::chrono::milliseconds(200));
    rt.stop_signal = sig;
    begin_stop(sig);
    signals.async_wait(on_signal);
  };
  signals.async_wait(on_signal);
#ifdef ORVANE_TEST_HOOKS
  const auto hooks = orvane::test::install_sensor_hooks(main_executor);
#endif

  // Declared after everything it reads, so it stops (and joins its threads) before they go.
  // Before capture: an address it cannot serve on attaches nothing.
  std::optional<metrics::Server> metrics_server;
  if (args.metrics_listen) {
    auto server = metrics::Server::start(
        *args.metrics_listen,
        metrics::Sources{.capture = *tallies,
                         .forward = forwarder->stats(),
                         .channel_events = [&receiver] { return receiver.size(); },
                         .log_lines_dropped = logging::dropped_lines,
                         .probe_counts = [&counters]() -> std::optional<capture::ProbeCounts> {
                           const capture::CounterMap* map = counters.load();
                           return map != nullptr ? map->read() : std::nullopt;
                         },
                         .events_abandoned = [&stop] { return stop.ledger().abandoned(); },
                         .notify_dropped = [&notifier] { return notifier.dropped(); },
                         .iface = args.iface,
                         .monitored_ports = distinct_ports(ports),
                         .source_limit = args.source_rate != 0,
                         .limit_counts = [&counters]() -> std::optional<capture::LimitCounts> {
                           const capture::CounterMap* map = counters.load();
                           return map != nullptr ? map->read_limits() : std::nullopt;
                         },
                         .bans_made = args.enforce_block ? std::function<std::uint64_t()>([&bans] {
                           const capture::BanList* b = bans.load();
                           return b != nullptr ? b->made() : 0;
                         })
                                                         : nullptr},
        health);
    if (!server) co_return std::move(server).error();
    metrics_server.emplace(std::move(*server));
  }
  if (Status started = capture::load_and_run(rt.workers.get_executor(), args.probe_path, args.iface,
                                             ports, std::move(sender), tallies, rt.probe,
                                             {.source_rate = args.source_rate,
                                              .source_burst = args.source_burst,
                                              .bans = args.enforce_block});
      !started) {
    co_return started;
  }
  if (args.enforce_block) {
    ban_list = std::make_unique<capture::BanList>(
        std::move(rt.probe.safeguards.banned), std::chrono::seconds(args.ban_seconds),
        args.never_ban, capture::resolve_host_of(args.gate_url));
    bans.store(ban_list.get());
  }
  counters.store(rt.probe.counters.get());
  logging::event(logging::Level::Info, logging::kMainTarget,
                 "eBPF program loaded on " + args.iface);
  // Ready once that line is out, so that whoever follows the log sees it before the manager
  // reports the start; a stalled reader delays this by a second at most.
  logging::flush(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  health.set_ready(true);
  notifier.ready("capturing on " + args.iface);
  const service::Heartbeat heartbeat(main_executor, health, notifier);
  const auto collector_check = check_collector_once(args.gate_url, shown_gate, tls_files, health);

  auto watching = capture::LinkWatch::start(main_executor, rt.probe, args.iface, [&](Error lost) {
    capture_lost = std::move(lost);
    begin_stop(0);
  });
  if (!watching) co_return std::move(watching).error();
  watch = std::move(*watching);
  const auto losses =
      std::make_shared<capture::LossReport>(main_executor, tallies, rt.probe.counters);
  if (rt.probe.safeguards.buckets) {
    losses->also_report(
        std::make_shared<capture::SuppressionReport>(std::move(rt.probe.safeguards.buckets)));
  }
  losses->start();

  if (Status ended = co_await batching::run_batching_loop(*forwarder, receiver, args.batch_size,
                                                          flush_interval, batching::Clock::now(),
                                                          &stop.requested());
      !ended) {
    co_return ended;
  }
  if (Status stopped = co_await stop.finish(args.batch_size); !stopped) co_return stopped;
  losses->stop();
  losses->report_now();  // the probe is detached: nothing more is refused
  const capture::Losses lost = losses->reported();
  batching::StopLedger& ledger = stop.ledger();
  ledger.set_lost(lost.packet + lost.security);
  logging::event(logging::Level::Info, logging::kMainTarget, "sensor stopped",
                 {{"delivered", ledger.delivered()},
                  {"failed", ledger.failed()},
                  {"abandoned", ledger.abandoned()},
                  {"lost", ledger.lost()}});
  if (capture_lost) co_return *capture_lost;
  co_return Status{};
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
  Runtime rt{main_context, *workers, probe};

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
