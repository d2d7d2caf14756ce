// Process entry: start-up sequence and the fatal error report.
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
#include "capture/hand_over.hpp"
#include "capture/link_watch.hpp"
#include "capture/losses.hpp"
#include "capture/probe_maps.hpp"
#include "common/channel.hpp"
#include "common/error.hpp"
#include "common/file.hpp"
#include "common/health.hpp"
#include "common/url.hpp"
#include "config/args.hpp"
#include "forward/collector_check.hpp"
#include "forward/forwarder.hpp"
#include "logging/log.hpp"
#include "metrics/server.hpp"
#include "service/hand_over.hpp"
#include "service/heartbeat.hpp"
#include "service/limits.hpp"
#include "service/notify.hpp"
#ifdef ORVANE_TEST_HOOKS
#include "support/sensor_hooks.hpp"
#endif

namespace {

using orvane::Error;
using orvane::NamedFd;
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
  // What the service manager handed over at the start (LISTEN_FDS), taken before anything else
  // opened a descriptor.
  std::vector<NamedFd>& listen_fds;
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
// A stop that hands capture over leaves what the rings hold to the next run: it takes only what
// its readers read.
batching::StopReading read_stop_totals(const capture::RingTallies& tallies,
                                       const capture::CounterMap* counters,
                                       const forward::ForwardStats& stats, bool handing_over) {
  const auto emitted = counters != nullptr && !handing_over ? counters->read() : std::nullopt;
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
        logging::event(logging::Level::Warn,
                       "the collector could not be reached at start-up; events are tried all the "
                       "same",
                       {{"cause", logging::Quoted{failure->cause}},
                        {"setting", logging::Quoted{failure->setting}}});
        health.set_note("collector check at start-up failed: " + failure->cause + " (" +
                        failure->setting + ")");
      });
}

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

using EventChannel =
    std::pair<channel::Sender<event::EbpfEvent>, channel::Receiver<event::EbpfEvent>>;

// What the running sensor is made of, built by main_task's steps in the order they are declared
// here; members go in the reverse order, so each one goes before whatever it reads.
class Sensor {
 public:
  Sensor(Runtime& rt, const config::Args& args)
      : Sensor(rt, args, channel::make_channel<event::EbpfEvent>(kChannelCapacity)) {}
  Sensor(const Sensor&) = delete;
  Sensor& operator=(const Sensor&) = delete;

  // The banner, and a word on settings that let little or nothing through.
  void announce() const {
    logging::event(logging::Level::Info,
                   "\U0001F315 OrvaneGate Sensor ONLINE \u2014 Tavorine Phase",
                   {{"iface", logging::Display{args_.iface}},
                    {"gate", logging::Display{shown_gate_}},
                    {"ports", std::span<const std::uint16_t>(ports_)}});
    // Bad pieces of the port list are dropped without a word; a list left empty says so once.
    if (ports_.empty()) {
      logging::event(logging::Level::Warn,
                     "no destination port is watched: no packet event can come",
                     {{"ports", logging::Quoted{args_.ports}}});
    }
    if (args_.hmac_secret.empty()) {
      logging::event(logging::Level::Warn,
                     "the HMAC secret is empty: requests are signed with an empty key");
    }
  }

  // The operator's TLS files are checked before anything is attached: a wrong one stops here.
  Status check_tls_files() {
    tls_files_ = {args_.gate_ca_file, args_.gate_client_cert, args_.gate_client_key};
    auto checked = forward::check_tls_files(tls_files_);
    if (!checked) return std::move(checked).error();
    if (checked->key_readable_by_others) {
      logging::event(logging::Level::Warn, "the client key file is readable by other users",
                     {{"path", logging::Quoted{*args_.gate_client_key}}});
    }
    return {};
  }

  // The forwarder, and the stop that delivers what it holds when the sensor stops.
  Status build_forwarder() {
    forward::BlockHook on_block;
    if (args_.enforce_block) {
      on_block = [this](const event::EbpfEvent& e, std::string_view reason) {
        if (capture::BanList* b = bans_.load()) b->ban(e.src_ip, reason);
      };
    }
    auto made = forward::Forwarder::new_(main_executor_, args_.gate_url, args_.hmac_secret,
                                         {.max_in_flight = args_.max_in_flight,
                                          .adaptive = args_.adaptive_in_flight,
                                          .outage_hold = args_.outage_hold,
                                          .tls = tls_files_,  // shares what was read
                                          .on_block = std::move(on_block)});
    if (!made) return std::move(made).error();
    forwarder_.emplace(std::move(*made));
    stop_.emplace(main_executor_, *forwarder_, receiver_,
                  batching::duration_from_ms(args_.stop_timeout_ms), [this] {
                    return read_stop_totals(*tallies_, counters_.load(), forwarder_->stats(),
                                            keeper_ != nullptr);
                  });
    return {};
  }

  // A stop signal begins the stop; a second one, arriving while it runs, ends the process at
  // once.
  void handle_stop_signals() {
    for (const int sig : kStopSignals) signals_.add(sig);
    on_signal_ = [this](const asio::error_code& ec, int sig) {
      if (ec) return;
      // A second signal, or one after a stop that began without a signal, ends the process at
      // once, with what the log queue can write in a moment.
      if (stop_->begun()) end_by_signal(sig, std::chrono::milliseconds(200));
      rt_.stop_signal = sig;
      begin_stop(sig);
      signals_.async_wait(on_signal_);
    };
    signals_.async_wait(on_signal_);
#ifdef ORVANE_TEST_HOOKS
    hooks_ = orvane::test::install_sensor_hooks(main_executor_);
#endif
  }

  // Before capture: an address it cannot serve on attaches nothing.
  Status serve_metrics() {
    if (!args_.metrics_listen) return {};
    auto server = metrics::Server::start(*args_.metrics_listen, metric_sources(), health_);
    if (!server) return std::move(server).error();
    metrics_server_.emplace(std::move(*server));
    return {};
  }

  // What the run before kept for this one: the service manager's store hands it back at every
  // start; pins are looked for where this run pins. With --hand-over, where this run keeps it.
  Status find_what_was_kept() {
    for (NamedFd& fd : rt_.listen_fds) {
      if (capture::kept_name(fd.name)) handed_back_.push_back(std::move(fd));
    }
    rt_.listen_fds.clear();
    switch (args_.hand_over) {
      case config::HandOver::off:
        return {};
      case config::HandOver::fdstore:
        if (!notifier_.connected()) {
          logging::event(logging::Level::Warn,
                         "--hand-over fdstore without a service manager to keep capture (no "
                         "NOTIFY_SOCKET): the stop detaches the probe as with off");
          return {};
        }
        keeper_ = std::make_unique<service::FdStore>(notifier_);
        return {};
      case config::HandOver::pins:
        break;
    }
    auto pins = service::PinDir::open(args_.pin_dir);
    if (!pins) return std::move(pins).error();
    for (NamedFd& fd : pins->take()) {
      if (capture::kept_name(fd.name)) handed_back_.push_back(std::move(fd));
    }
    keeper_ = std::make_unique<service::PinDir>(std::move(*pins));
    return {};
  }

  // Loads and attaches the probe and starts the readers; then the bans have their map.
  Status start_capture() {
    std::vector<std::string> handed_names;
    for (const NamedFd& fd : handed_back_) handed_names.push_back(fd.name);
    if (Status started = capture::load_and_run({.probe_path = args_.probe_path,
                                                .iface = args_.iface,
                                                .ports = ports_,
                                                .safeguards = safeguards(),
                                                .readers = {.workers = rt_.workers.get_executor(),
                                                            .sender = std::move(sender_),
                                                            .tallies = tallies_},
                                                .ring_bytes = args_.ring_kib * 1024,
                                                .handed_back = std::move(handed_back_),
                                                .hand_over = keeper_ != nullptr},
                                               rt_.probe);
        !started) {
      return started;
    }
    capture_attached_.store(true);
    if (Status kept = hand_over_capture(handed_names); !kept) return kept;
    if (args_.enforce_block) {
      ban_list_ = std::make_unique<capture::BanList>(
          std::move(rt_.probe.safeguards.banned),
          capture::BanSettings{.duration = std::chrono::seconds(args_.ban_seconds),
                               .prefixes = safeguards().prefixes,
                               .never_ban = args_.never_ban,
                               .collector = capture::resolve_host_of(args_.gate_url)},
          ban_tallies_);
      bans_.store(ban_list_.get());
    }
    counters_.store(rt_.probe.counters.get());
    return {};
  }

  // Tells the log, the service manager and /readyz, and looks at the collector once.
  void report_ready() {
    report_take_over();
    logging::event(logging::Level::Info, "eBPF program loaded on " + args_.iface);
    // Ready once that line is out, so that whoever follows the log sees it before the manager
    // reports the start; a stalled reader delays this by a second at most.
    logging::flush(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    health_.set_ready(true);
    notifier_.ready("capturing on " + args_.iface);
    heartbeat_.emplace(main_executor_, health_, notifier_);
    collector_check_ = check_collector_once(args_.gate_url, shown_gate_, tls_files_, health_);
  }

  // The interface gone leaves capture blind until one of its name is back; the program taken
  // off from outside begins the stop.
  Status watch_link() {
    auto watching = capture::LinkWatch::start(
        main_executor_, rt_.probe, args_.iface,
        {.gone = [this](Error why) { capture_gone(std::move(why)); },
         .back = [this](batching::Clock::time_point noticed) { capture_back(noticed); },
         .detached =
             [this](Error lost) {
               capture_attached_.store(false);
               capture_lost_ = std::move(lost);
               begin_stop(0);
             }});
    if (!watching) return std::move(watching).error();
    watch_ = std::move(*watching);
    return {};
  }

  void start_loss_reports() {
    losses_ =
        std::make_shared<capture::LossReport>(main_executor_, tallies_, rt_.probe.counters,
                                              capture::LossReport::kPeriod, reported_before());
    if (keeper_ && rt_.probe.ledger) {
      losses_->on_reported([this](const capture::Losses& all) { note_reported(all); });
    }
    if (rt_.probe.safeguards.buckets) {
      losses_->also_report(std::make_shared<capture::SuppressionReport>(
          std::move(rt_.probe.safeguards.buckets), safeguards().prefixes, rt_.probe.counters));
    }
    losses_->start();
  }

  // The batching loop until a stop begins, then the stop until it is done.
  asio::awaitable<Status> deliver_until_stopped() {
    if (Status ended = co_await batching::run_batching_loop(
            *forwarder_, receiver_, args_.batch_size,
            batching::duration_from_ms(args_.flush_interval_ms), batching::Clock::now(),
            &stop_->requested());
        !ended) {
      co_return ended;
    }
    co_return co_await stop_->finish(args_.batch_size);
  }

  // The stop's figures; then the reason capture ended, if it did.
  Status report_stopped() {
    losses_->stop();
    losses_->report_now();  // the probe is detached: nothing more is refused
    const capture::Losses lost = losses_->reported();
    batching::StopLedger& ledger = stop_->ledger();
    ledger.set_lost(lost.packet + lost.security);
    if (!keeper_) {
      logging::event(logging::Level::Info, "sensor stopped",
                     {{"delivered", ledger.delivered()},
                      {"failed", ledger.failed()},
                      {"abandoned", ledger.abandoned()},
                      {"lost", ledger.lost()}});
    } else {
      note_stopped(losses_->reported_in_all());
      logging::event(logging::Level::Info, "sensor stopped",
                     {{"delivered", ledger.delivered()},
                      {"failed", ledger.failed()},
                      {"abandoned", ledger.abandoned()},
                      {"lost", ledger.lost()},
                      {"left_in_rings", rt_.probe.backlog()}});
    }
    if (capture_lost_) return *capture_lost_;
    return {};
  }

 private:
  Sensor(Runtime& rt, const config::Args& args, EventChannel events)
      : rt_(rt),
        args_(args),
        ports_(config::parse_ports(args.ports)),
        shown_gate_(orvane::url::redacted(args.gate_url)),
        main_executor_(rt.main.get_executor()),
        sender_(std::move(events.first)),
        receiver_(std::move(events.second)),
        signals_(rt.main) {}

  capture::Safeguards safeguards() const {
    return {.source_rate = args_.source_rate,
            .source_burst = args_.source_burst,
            .prefixes = {.v4 = args_.source_prefix_v4, .v6 = args_.source_prefix_v6},
            .total_rate = args_.total_rate,
            .total_burst = args_.total_burst,
            .bans = args_.enforce_block,
            .ban_table_size = args_.ban_table_size};
  }

  bool begin_stop(int sig) {
    if (stop_->begun()) return false;
    const auto since = batching::Clock::now();
    health_.set_ready(false);
    notifier_.stopping("stopping: delivering what is pending");
    if (watch_) watch_->stop();
    if (keeper_) {
      // The probe goes on capturing into its rings for the next run; the readers end at once.
      rt_.probe.end_readers(capture::RingEnd::now);
    } else {
      rt_.probe.detach();  // nothing new enters the rings, nor the probe's tallies
      rt_.probe.end_readers();
    }
    stop_->begin(since);  // the ledger opens once nothing new can be taken
    logging::event(logging::Level::Info, "stopping the sensor",
                   {{"signal", logging::Display{signal_name(sig)}},
                    {"pending", stop_->ledger().pending()},
                    {"deadline_ms", args_.stop_timeout_ms}});
    return true;
  }

  metrics::Sources metric_sources() {
    return {.capture = *tallies_,
            .forward = forwarder_->stats(),
            .channel_events = [this] { return receiver_.size(); },
            .log_lines_dropped = logging::dropped_lines,
            .probe_counts = [this]() -> std::optional<capture::ProbeCounts> {
              const capture::CounterMap* map = counters_.load();
              return map != nullptr ? map->read() : std::nullopt;
            },
            .events_abandoned = [this] { return stop_->ledger().abandoned(); },
            .notify_dropped = [this] { return notifier_.dropped(); },
            .iface = args_.iface,
            .monitored_ports = distinct_ports(ports_),
            .source_limit = args_.source_rate != 0,
            .total_budget = args_.total_rate != 0,
            .limit_counts = [this]() -> std::optional<capture::ProbeLimitCounts> {
              const capture::CounterMap* map = counters_.load();
              return map != nullptr ? map->read_limits() : std::nullopt;
            },
            .bans = args_.enforce_block ? ban_tallies_.get() : nullptr,
            .bans_active = [this]() -> std::optional<std::uint64_t> {
              const capture::BanList* b = bans_.load();
              return b != nullptr ? b->active() : std::nullopt;
            },
            .capture_attached = [this] { return capture_attached_.load(); },
            .capture_reattached = [this] { return reattached_.load(); }};
  }

  // What the run keeps for the next one, once capture runs: everything a hand-over keeps, in
  // place of what the run before kept where it differs. Without a hand-over, or with a probe whose
  // rings die with the process, nothing is kept and what the run before kept is let go.
  Status hand_over_capture(const std::vector<std::string>& handed_names) {
    if (keeper_ && !rt_.probe.rings_survive) {
      logging::event(logging::Level::Warn,
                     "records cannot be handed over with this probe: its rings are perf event "
                     "arrays, which end with the process; the stop detaches it as with "
                     "--hand-over off");
      keeper_.reset();
    }
    const auto keepable =
        keeper_ ? rt_.probe.keepable() : std::vector<std::pair<std::string, int>>{};
    const auto handed = [&](const std::string& name) {
      return std::find(handed_names.begin(), handed_names.end(), name) != handed_names.end();
    };
    for (const std::string& name : handed_names) {
      const bool kept = std::any_of(keepable.begin(), keepable.end(),
                                    [&](const auto& k) { return k.first == name; });
      if (kept) continue;
      if (keeper_) {
        keeper_->forget(name);
      } else if (notifier_.connected()) {
        service::FdStore(notifier_).forget(name);
      }
    }
    for (const auto& [name, fd] : keepable) {
      if (handed(name) && rt_.probe.taken_over.same(name)) continue;  // kept there already
      if (Status s = keeper_->keep(name, fd); !s) return s;
    }
    return {};
  }

  // The Info line of what was taken over, and the word that the run before ended unseen.
  void report_take_over() const {
    const capture::TakeOver& took = rt_.probe.taken_over;
    if (took.unclean) {
      logging::event(logging::Level::Warn,
                     "the run before ended without a stop: what it had read and not delivered "
                     "is lost");
    }
    if (!took.any()) return;
    std::string replaced;
    for (const std::string& name : took.replaced) replaced += (replaced.empty() ? "" : ",") + name;
    logging::event(logging::Level::Info, "capture taken over from the run before",
                   {{"link", logging::Display{took.link ? "kept" : "new"}},
                    {"maps", took.reused.size()},
                    {"records", took.records},
                    {"replaced", logging::Quoted{replaced}}});
  }

  // What the runs before reported of the refusals in the probe's tallies, when this run counts
  // on the same tallies: from their ledger, or, without one, everything refused so far.
  capture::Losses reported_before() const {
    const capture::Probe& probe = rt_.probe;
    if (!probe.counters || !probe.taken_over.same(capture::map_name(capture::MapId::counters)))
      return {};
    if (probe.ledger) {
      if (const auto record = probe.ledger->read()) {
        return {record->reported_packet, record->reported_security};
      }
    }
    const auto counts = probe.counters->read();
    return counts ? capture::Losses{counts->packet.refused, counts->security.refused}
                  : capture::Losses{};
  }

  void note_reported(const capture::Losses& all) const {
    auto record = rt_.probe.ledger->read();
    if (!record) return;
    record->reported_packet = all.packet;
    record->reported_security = all.security;
    (void)rt_.probe.ledger->write(*record);
  }

  // The run stopped in order: the next start finds it so.
  void note_stopped(const capture::Losses& all) const {
    if (!rt_.probe.ledger) return;
    auto record = rt_.probe.ledger->read();
    if (!record) return;
    record->reported_packet = all.packet;
    record->reported_security = all.security;
    record->running = 0;
    record->skb_mode = rt_.probe.skb_mode ? 1 : 0;
    (void)rt_.probe.ledger->write(*record);
  }

  // The interface went away: capture is blind, the program and the maps stay loaded, and
  // /readyz says so, until an interface of the name comes back.
  void capture_gone(Error why) {
    rt_.probe.take_off();
    capture_attached_.store(false);
    health_.set_ready(false);
    logging::event(
        logging::Level::Warn, "the watched interface is gone: capture waits for it to come back",
        {{"iface", logging::Display{args_.iface}}, {"cause", logging::Quoted{describe(why)}}});
  }

  void capture_back(batching::Clock::time_point noticed) {
    if (Status attached = rt_.probe.reattach(args_.iface); !attached) {
      logging::event(logging::Level::Warn, "the watched interface is back but cannot be attached",
                     {{"iface", logging::Display{args_.iface}},
                      {"cause", logging::Quoted{describe(attached.error())}}});
      return;
    }
    const auto took =
        std::chrono::duration_cast<std::chrono::microseconds>(batching::Clock::now() - noticed);
    capture_attached_.store(true);
    reattached_.fetch_add(1);
    if (!stop_->begun()) health_.set_ready(true);
    logging::event(logging::Level::Info, "re-attached orvane_xdp to " + args_.iface,
                   {{"mode", logging::Display{rt_.probe.skb_mode ? "skb" : "native"}},
                    {"after_us", static_cast<std::uint64_t>(took.count())}});
    if (keeper_) {
      if (Status kept = keeper_->keep(capture::kLinkName, rt_.probe.links.front().get()); !kept) {
        logging::event(logging::Level::Warn, "the new XDP link could not be kept",
                       {{"cause", logging::Quoted{describe(kept.error())}}});
      }
    }
  }

  Runtime& rt_;
  const config::Args& args_;
  const std::vector<std::uint16_t> ports_;
  const std::string shown_gate_;
  const asio::any_io_executor main_executor_;
  forward::TlsFiles tls_files_;
  // Made once the probe is loaded; the forwarder hands it the "block" verdicts meanwhile, and
  // the metrics thread reads it.
  std::unique_ptr<capture::BanList> ban_list_;
  std::atomic<capture::BanList*> bans_{nullptr};
  const std::shared_ptr<capture::BanTallies> ban_tallies_ = std::make_shared<capture::BanTallies>();
  std::optional<forward::Forwarder> forwarder_;
  channel::Sender<event::EbpfEvent> sender_;  // handed to the readers by start_capture
  channel::Receiver<event::EbpfEvent> receiver_;
  service::Notifier notifier_ = service::Notifier::from_environment();
  orvane::Health health_;
  const std::shared_ptr<capture::RingTallies> tallies_ = std::make_shared<capture::RingTallies>();
  // Set once the probe is loaded; read from the metrics thread meanwhile.
  std::atomic<const capture::CounterMap*> counters_{nullptr};
  std::optional<batching::Stop<forward::Forwarder>> stop_;
  // What the run before kept, until capture takes it over; where this run keeps capture, when it
  // hands it over (none: the stop detaches).
  std::vector<NamedFd> handed_back_;
  std::unique_ptr<service::Keeper> keeper_;
  std::atomic<bool> capture_attached_{false};
  std::atomic<std::uint64_t> reattached_{0};
  std::shared_ptr<capture::LinkWatch> watch_;
  std::optional<Error> capture_lost_;
  asio::signal_set signals_;
  std::function<void(const asio::error_code&, int)> on_signal_;
#ifdef ORVANE_TEST_HOOKS
  std::shared_ptr<void> hooks_;
#endif
  // Stops (and joins its threads) before what it reads goes.
  std::optional<metrics::Server> metrics_server_;
  std::optional<service::Heartbeat> heartbeat_;
  std::unique_ptr<forward::CollectorCheck> collector_check_;
  std::shared_ptr<capture::LossReport> losses_;
};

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
