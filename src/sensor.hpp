#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "batching/batching_loop.hpp"
#include "batching/stop.hpp"
#include "capture/bans.hpp"
#include "capture/capture.hpp"
#include "capture/link_watch.hpp"
#include "capture/losses.hpp"
#include "capture_keeping.hpp"
#include "common/channel.hpp"
#include "common/error.hpp"
#include "common/health.hpp"
#include "common/named_fd.hpp"
#include "config/args.hpp"
#include "forward/collector_check.hpp"
#include "forward/forwarder.hpp"
#include "metrics/server.hpp"
#include "service/heartbeat.hpp"
#include "service/notify.hpp"

// The running sensor: start-up as a list of named steps (main_task calls them in order), the
// stop, and what the running parts are made of.
namespace orvane::sensor {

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

// What the running sensor is made of, built by its steps in the order they are declared here;
// members go in the reverse order, so each one goes before whatever it reads.
class Sensor {
 public:
  Sensor(Runtime& rt, const config::Args& args);
  Sensor(const Sensor&) = delete;
  Sensor& operator=(const Sensor&) = delete;

  // The banner, and a word on settings that let little or nothing through.
  void announce() const;
  // The operator's TLS files are checked before anything is attached: a wrong one stops here.
  Status check_tls_files();
  // The forwarder, and the stop that delivers what it holds when the sensor stops.
  Status build_forwarder();
  // A stop signal begins the stop; a second one, arriving while it runs, ends the process at
  // once.
  void handle_stop_signals();
  // Before capture: an address it cannot serve on attaches nothing.
  Status serve_metrics();
  // What the run before kept for this one, and where this run keeps capture.
  Status find_what_was_kept();
  // Loads and attaches the probe and starts the readers; then capture is kept for the next run
  // and the bans have their map.
  Status start_capture();
  // Tells the log, the service manager and /readyz, and looks at the collector once.
  void report_ready();
  // The interface gone leaves capture blind until one of its name is back; the program taken off
  // from outside begins the stop.
  Status watch_link();
  void start_loss_reports();
  // The batching loop until a stop begins, then the stop until it is done.
  asio::awaitable<Status> deliver_until_stopped();
  // The stop's figures; then the reason capture ended, if it did.
  Status report_stopped();

 private:
  using EventChannel =
      std::pair<channel::Sender<event::EbpfEvent>, channel::Receiver<event::EbpfEvent>>;
  Sensor(Runtime& rt, const config::Args& args, EventChannel events);

  capture::Safeguards safeguards() const;
  bool begin_stop(int sig);
  metrics::Sources metric_sources();
  // The interface went away: capture is blind, the program and the maps stay loaded, and
  // /readyz says so, until an interface of the name comes back.
  void capture_gone(Error why);
  void capture_back(batching::Clock::time_point noticed);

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
  Health health_;
  const std::shared_ptr<capture::RingTallies> tallies_ = std::make_shared<capture::RingTallies>();
  // Set once the probe is loaded; read from the metrics thread meanwhile.
  std::atomic<const capture::CounterMap*> counters_{nullptr};
  std::optional<batching::Stop<forward::Forwarder>> stop_;
  CaptureKeeping keeping_;
  std::atomic<bool> capture_attached_{false};
  std::atomic<std::uint64_t> reattached_{0};
  std::shared_ptr<capture::LinkWatch> watch_;
  std::optional<Error> capture_lost_;
  asio::signal_set signals_;
  std::function<void(const asio::error_code&, int)> on_signal_;
  std::shared_ptr<void> hooks_;  // the test hooks, in the tests' build of the sensor
  // Stops (and joins its threads) before what it reads goes.
  std::optional<metrics::Server> metrics_server_;
  std::optional<service::Heartbeat> heartbeat_;
  std::unique_ptr<forward::CollectorCheck> collector_check_;
  std::shared_ptr<capture::LossReport> losses_;
};

}  // namespace orvane::sensor
