/*
 * Wires capture, delivery, metrics and the stop into one running sensor. Capture readers send
 * events into a bounded channel; the batching loop takes them from its other end and hands them to
 * the forwarder, until begin_stop ends the flow and the ledger is reported. The start-up steps
 * depend on each other: the TLS files come before the forwarder, the forwarder and stop_ before
 * signals and metrics, and capture before the link watch and the loss reports. The metrics thread
 * reads the sensor while the main executor runs it, so the probe's counters and the ban list reach
 * it through atomic pointers that stay null until capture has started.
 */
#include "sensor.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <span>

#include "batching/batching_loop.hpp"
#include "common/url.hpp"
#include "logging/log.hpp"
#include "process_end.hpp"
#ifdef ORVANE_TEST_HOOKS
#include "support/sensor_hooks.hpp"
#endif

namespace orvane::sensor {
namespace {

// Events waiting between the readers and the batching loop; bounds their memory.
constexpr std::size_t kChannelCapacity = 1000;

// The signals that begin an orderly stop.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Besides the three stop signals this gets 0, which the link watch's detached callback passes to
// begin_stop.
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
  // Null counters (capture not started) and a read that yields nothing both fall back to the
  // readers' tallies. With 70 packet and 30 security events emitted but 95 read so far, taken is
  // 100 by the probe and 95 by the readers.
  const auto emitted = counters != nullptr && !handing_over ? counters->read() : std::nullopt;
  // Asked once, so that delivered and failed come from the same reading.
  const forward::Ended ended = stats.ended();
  return {.taken = emitted ? emitted->packet.emitted + emitted->security.emitted
                           : tallies.packet.read.load(std::memory_order_relaxed) +
                                 tallies.security.read.load(std::memory_order_relaxed),
          .undecodable = tallies.packet.undecodable.load(std::memory_order_relaxed) +
                         tallies.security.undecodable.load(std::memory_order_relaxed),
          .delivered = ended.delivered,
          .failed = ended.failed};
}

// Takes the list by value, so the sort leaves the caller's order alone. For 443, 80, 443 the
// sorted copy is 80, 443, 443, unique keeps two of them and the result is 2; an empty list gives
// 0.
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
                                                              Health& health) {
  // The callback holds health by reference, so health must outlive the returned check.
  return forward::CollectorCheck::start(
      gate_url, shown_url, tls, [&health](const std::optional<forward::CheckFailure>& failure) {
        if (!failure) return;
        logging::event(logging::Level::Warn,
                       "the collector could not be reached at start-up; events are tried all the "
                       "same",
                       {{"cause", logging::Quoted{failure->cause}},
                        {"setting", logging::Quoted{failure->setting}}});
        // The metrics server puts this note on the second line of /readyz. It does not change
        // readiness itself: a sensor with a failed check can still answer 200.
        health.set_note("collector check at start-up failed: " + failure->cause + " (" +
                        failure->setting + ")");
      });
}

}  // namespace

// Makes the channel first and delegates, because its two ends come as one pair and have to be
// split between sender_ and receiver_.
Sensor::Sensor(Runtime& rt, const config::Args& args)
    : Sensor(rt, args, channel::make_channel<event::EbpfEvent>(kChannelCapacity)) {}

Sensor::Sensor(Runtime& rt, const config::Args& args, EventChannel events)
    : rt_(rt),
      args_(args),
      ports_(config::parse_ports(args.ports)),
      shown_gate_(url::redacted(args.gate_url)),
      main_executor_(rt.main.get_executor()),
      sender_(std::move(events.first)),
      receiver_(std::move(events.second)),
      keeping_(rt.probe, notifier_),
      signals_(rt.main) {}
void Sensor::announce() const {
  logging::event(logging::Level::Info, "\U0001F315 OrvaneGate Sensor ONLINE \u2014 Tavorine Phase",
                 {{"iface", logging::Display{args_.iface}},
                  {"gate", logging::Display{shown_gate_}},
                  {"ports", std::span<const std::uint16_t>(ports_)}});
  // Bad pieces of the port list are dropped without a word; a list left empty says so once.
  if (ports_.empty()) {
    // Shows the text as it was given, since the parsed list is empty and would tell the operator
    // nothing.
    logging::event(logging::Level::Warn, "no destination port is watched: no packet event can come",
                   {{"ports", logging::Quoted{args_.ports}}});
  }
  if (args_.hmac_secret.empty()) {
    logging::event(logging::Level::Warn,
                   "the HMAC secret is empty: requests are signed with an empty key");
  }
}

// Fills tls_files_, which build_forwarder and the collector check use later, so it has to run
// before both. A key file that others can read is a warning and start-up goes on; a failed check
// ends it.
Status Sensor::check_tls_files() {
  tls_files_ = {args_.gate_ca_file, args_.gate_client_cert, args_.gate_client_key};
  auto checked = forward::check_tls_files(tls_files_);
  if (!checked) return std::move(checked).error();
  if (checked->key_readable_by_others) {
    logging::event(logging::Level::Warn, "the client key file is readable by other users",
                   {{"path", logging::Quoted{*args_.gate_client_key}}});
  }
  return {};
}

// Builds the forwarder and then the stop that works on it. Both on_block and the totals callback
// capture this, so the sensor must stay at its address from here on.
Status Sensor::build_forwarder() {
  forward::BlockHook on_block;
  if (args_.enforce_block) {
    on_block = [this](const event::EbpfEvent& e, std::string_view reason) {
      // bans_ is null until start_capture has built the list; a block that arrives before then
      // bans nobody.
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
  // Comes after the forwarder is in place, as it is given a reference to it. The callback loads
  // counters_ at each call, so one callback serves a stop before capture starts as well as one
  // after.
  stop_.emplace(main_executor_, *forwarder_, receiver_,
                batching::duration_from_ms(args_.stop_timeout_ms), [this] {
                  return read_stop_totals(*tallies_, counters_.load(), forwarder_->stats(),
                                          keeping_.handing_over());
                });
  return {};
}

// Needs stop_, which the handler dereferences, so build_forwarder goes first. The handler is kept
// in a member because it registers itself again after the first signal.
void Sensor::handle_stop_signals() {
  for (const int sig : kStopSignals) signals_.add(sig);
  on_signal_ = [this](const asio::error_code& ec, int sig) {
    if (ec) return;
    // A second signal, or one after a stop that began without a signal, ends the process at
    // once, with what the log queue can write in a moment.
    if (stop_->begun()) end_by_signal(sig, std::chrono::milliseconds(200));
    rt_.stop_signal = sig;
    begin_stop(sig);
    // An Asio wait completes once; without this new wait a second signal would not reach the
    // branch above that ends the process.
    signals_.async_wait(on_signal_);
  };
  signals_.async_wait(on_signal_);
#ifdef ORVANE_TEST_HOOKS
  hooks_ = test::install_sensor_hooks(main_executor_);
#endif
}

// Without a listen address there is no server, and that counts as success. The server may be
// scraped before capture runs: its callbacks then find null pointers and report nothing for those
// values.
Status Sensor::serve_metrics() {
  if (!args_.metrics_listen) return {};
  auto server = metrics::Server::start(*args_.metrics_listen, metric_sources(), health_);
  if (!server) return std::move(server).error();
  metrics_server_.emplace(std::move(*server));
  return {};
}

// Goes before start_capture, which asks keeping_ for what was handed back and whether this run
// hands over.
Status Sensor::find_what_was_kept() {
  return keeping_.find(args_.hand_over, args_.pin_dir, rt_.listen_fds);
}

// Runs once: sender_ is moved into the readers here, and the ban map out of the probe. When
// loading fails, the flag and both pointers stay as they were, so metrics show no capture. A ring
// size of 256 KiB is passed on as 262144 bytes.
Status Sensor::start_capture() {
  if (Status started = capture::load_and_run({.probe_path = args_.probe_path,
                                              .iface = args_.iface,
                                              .ports = ports_,
                                              .safeguards = safeguards(),
                                              .readers = {.workers = rt_.workers.get_executor(),
                                                          .sender = std::move(sender_),
                                                          .tallies = tallies_},
                                              .ring_bytes = args_.ring_kib * 1024,
                                              .handed_back = keeping_.take_handed_back(),
                                              .hand_over = keeping_.handing_over()},
                                             rt_.probe);
      !started) {
    return started;
  }
  capture_attached_.store(true);
  if (Status kept = keeping_.keep_capture(); !kept) return kept;
  if (args_.enforce_block) {
    ban_list_ = std::make_unique<capture::BanList>(
        std::move(rt_.probe.safeguards.banned),
        capture::BanSettings{.duration = std::chrono::seconds(args_.ban_seconds),
                             .prefixes = safeguards().prefixes,
                             .never_ban = args_.never_ban,
                             .collector = capture::resolve_host_of(args_.gate_url)},
        ban_tallies_);
    // Published after the list is fully built, because the block hook and the metrics thread may
    // use it as soon as the pointer is set.
    bans_.store(ban_list_.get());
  }
  // A bare pointer for readers on other threads; the probe in rt_ still owns the map, so it must
  // outlive them.
  counters_.store(rt_.probe.counters.get());
  return {};
}

void Sensor::report_ready() {
  keeping_.report_take_over();
  logging::event(logging::Level::Info, "eBPF program loaded on " + args_.iface);
  // Ready once that line is out, so that whoever follows the log sees it before the manager
  // reports the start; a stalled reader delays this by a second at most.
  logging::flush(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  // Set before the manager is told, so that whoever asks /readyz on the manager's word finds the
  // sensor ready.
  health_.set_ready(true);
  notifier_.ready("capturing on " + args_.iface);
  heartbeat_.emplace(main_executor_, health_, notifier_);
  // Started last, so a collector that is slow to answer does not hold back the ready report.
  collector_check_ = check_collector_once(args_.gate_url, shown_gate_, tls_files_, health_);
}

// A link that is gone leaves the sensor running and waiting, one that is back is attached again,
// and a probe that was detached stops the sensor. Needs the probe that start_capture loaded.
Status Sensor::watch_link() {
  auto watching = capture::LinkWatch::start(
      main_executor_, rt_.probe, args_.iface,
      {.gone = [this](Error why) { capture_gone(std::move(why)); },
       .back = [this](batching::Clock::time_point noticed) { capture_back(noticed); },
       .detached =
           [this](Error lost) {
             capture_attached_.store(false);
             // Kept for report_stopped, which returns it: the stop is orderly, yet the run ends
             // with this error.
             capture_lost_ = std::move(lost);
             begin_stop(0);
           }});
  if (!watching) return std::move(watching).error();
  watch_ = std::move(*watching);
  return {};
}

// The hook and the suppression report are added before start(), so that the first periodic report
// already has both. The buckets are moved out of the probe, so this runs once.
void Sensor::start_loss_reports() {
  losses_ = std::make_shared<capture::LossReport>(main_executor_, tallies_, rt_.probe.counters,
                                                  capture::LossReport::kPeriod,
                                                  keeping_.reported_before());
  if (keeping_.notes_losses()) {
    losses_->on_reported([this](const capture::Losses& all) { keeping_.note_reported(all); });
  }
  if (rt_.probe.safeguards.buckets) {
    losses_->also_report(std::make_shared<capture::SuppressionReport>(
        std::move(rt_.probe.safeguards.buckets), safeguards().prefixes, rt_.probe.counters));
  }
  losses_->start();
}

// The loop runs until a stop is requested. If it ends with an error, that error is returned at
// once and finish() is skipped; otherwise finish() delivers what is pending within the stop's
// deadline.
asio::awaitable<Status> Sensor::deliver_until_stopped() {
  if (Status ended =
          co_await batching::run_batching_loop(*forwarder_, receiver_, args_.batch_size,
                                               batching::duration_from_ms(args_.flush_interval_ms),
                                               batching::Clock::now(), &stop_->requested());
      !ended) {
    co_return ended;
  }
  co_return co_await stop_->finish(args_.batch_size);
}

// Runs after delivery has ended. The periodic reports stop first, then one last report brings the
// loss totals up to date, and those go into the ledger before it is logged: 3 packet and 2
// security losses give lost 5.
Status Sensor::report_stopped() {
  losses_->stop();
  losses_->report_now();  // the probe is detached: nothing more is refused
  const capture::Losses lost = losses_->reported();
  batching::StopLedger& ledger = stop_->ledger();
  ledger.set_lost(lost.packet + lost.security);
  if (!keeping_.handing_over()) {
    logging::event(logging::Level::Info, "sensor stopped",
                   {{"delivered", ledger.delivered()},
                    {"failed", ledger.failed()},
                    {"abandoned", ledger.abandoned()},
                    {"lost", ledger.lost()}});
  } else {
    // Takes the total in all, not this run's share that the ledger uses, so that the count can go
    // on across the hand-over.
    keeping_.note_stopped(losses_->reported_in_all());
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

// Built from args_ at each call, so the loader, the ban list, the suppression report and the
// metrics work from the same settings.
capture::Safeguards Sensor::safeguards() const {
  return {.source_rate = args_.source_rate,
          .source_burst = args_.source_burst,
          .prefixes = {.v4 = args_.source_prefix_v4, .v6 = args_.source_prefix_v6},
          .total_rate = args_.total_rate,
          .total_burst = args_.total_burst,
          .bans = args_.enforce_block,
          .ban_table_size = args_.ban_table_size};
}

// Begins the stop once; later calls return false and change nothing. It comes from a signal or
// from a detached probe, and delivery then ends in deliver_until_stopped.
bool Sensor::begin_stop(int sig) {
  if (stop_->begun()) return false;
  // Taken before the steps below, so the time they need counts as part of the stop.
  const auto since = batching::Clock::now();
  health_.set_ready(false);
  notifier_.stopping("stopping: delivering what is pending");
  // The watch is absent when a signal arrives before watch_link has run.
  if (watch_) watch_->stop();
  if (keeping_.handing_over()) {
    // The probe goes on capturing into its rings for the next run; the readers end at once.
    rt_.probe.end_readers(capture::RingEnd::now);
  } else {
    // The order matters: with the probe off, the rings hold a fixed amount that the readers can
    // finish.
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

// Needs forwarder_ and the tallies, which are passed by reference. The lambdas run later, at each
// scrape and on the server's thread, while the port count and the limit flags are fixed here.
metrics::Sources Sensor::metric_sources() {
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
          .source_limit = safeguards().limit(),
          .total_budget = safeguards().budget(),
          .limit_counts = [this]() -> std::optional<capture::ProbeLimitCounts> {
            const capture::CounterMap* map = counters_.load();
            return map != nullptr ? map->read_limits() : std::nullopt;
          },
          .bans = safeguards().bans ? ban_tallies_.get() : nullptr,
          .bans_active = [this]() -> std::optional<std::uint64_t> {
            // Null while capture has not started; the answer is then nothing rather than 0, which
            // would claim that no ban is in force.
            const capture::BanList* b = bans_.load();
            return b != nullptr ? b->active() : std::nullopt;
          },
          .capture_attached = [this] { return capture_attached_.load(); },
          .capture_reattached = [this] { return reattached_.load(); }};
}

// Not a stop: the event loop and delivery go on, and /readyz answers 503 until capture_back
// succeeds.
void Sensor::capture_gone(Error why) {
  rt_.probe.take_off();
  capture_attached_.store(false);
  health_.set_ready(false);
  logging::event(
      logging::Level::Warn, "the watched interface is gone: capture waits for it to come back",
      {{"iface", logging::Display{args_.iface}}, {"cause", logging::Quoted{describe(why)}}});
}

void Sensor::capture_back(batching::Clock::time_point noticed) {
  if (Status attached = rt_.probe.reattach(args_.iface); !attached) {
    logging::event(logging::Level::Warn, "the watched interface is back but cannot be attached",
                   {{"iface", logging::Display{args_.iface}},
                    {"cause", logging::Quoted{describe(attached.error())}}});
    // Both flags stay false, so the sensor remains not ready until a later call manages to attach.
    return;
  }
  // Measured from when the link was noticed to when the probe was on it again; 1.5 ms is logged as
  // 1500.
  const auto took =
      std::chrono::duration_cast<std::chrono::microseconds>(batching::Clock::now() - noticed);
  capture_attached_.store(true);
  reattached_.fetch_add(1);
  // begin_stop has already cleared readiness; setting it again during a stop would make /readyz
  // claim a sensor that is leaving.
  if (!stop_->begun()) health_.set_ready(true);
  logging::event(logging::Level::Info, "re-attached orvane_xdp to " + args_.iface,
                 {{"mode", logging::Display{rt_.probe.skb_mode ? "skb" : "native"}},
                  {"after_us", static_cast<std::uint64_t>(took.count())}});
  // The attachment is a new one, so keeping_ has to take it up in place of the one that went with
  // the interface.
  keeping_.keep_link();
}
}  // namespace orvane::sensor
