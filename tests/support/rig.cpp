/*
 * Runs one sensor and one collector as child processes in a test's own network namespace, and
 * traffic senders from the peer namespace. The children write into pipes that are read only while
 * the rig waits, so wait_until and send do their waiting through pump. Log queries work on the
 * text pump has gathered so far, and collector queries read the record file again on each call, so
 * no count is kept between calls. settled() compares the log with the probe's own counters to tell
 * when exact counts can be checked.
 */
#include "support/rig.hpp"

#include <algorithm>
#include <sstream>
#include <thread>

#include "support/probe_counters.hpp"

namespace orvane::test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A deadline already passed gives 0 instead of a negative wait; fractions are cut, so 1.9 ms
// becomes 1.
int as_ms(Clock::duration d) {
  return static_cast<int>(std::max<long>(0, std::chrono::duration_cast<milliseconds>(d).count()));
}

// send_traffic.py's command line for `mode`, to `dst`, ending with `last` when it is set.
Traffic traffic(const char* mode, const char* dst, int port, int count, int rate,
                const std::string& last) {
  Traffic argv{"/usr/bin/python3",    ORVANE_TRAFFIC_SCRIPT, mode, dst, std::to_string(port),
               std::to_string(count), std::to_string(rate)};
  // An empty `last` is left out altogether, so the script sees one argument fewer rather than an
  // empty one.
  if (!last.empty()) argv.push_back(last);
  return argv;
}

}  // namespace

Traffic udp(int port, int count, int rate, int size) {
  return traffic("udp", NetnsPair::kSensorAddr, port, count, rate, std::to_string(size));
}

Traffic tcp(int port, int count, int rate, const std::string& flags) {
  return traffic("tcp", NetnsPair::kSensorAddr, port, count, rate, flags);
}

Traffic udp6(int port, int count, int rate, int size) {
  return traffic("udp", NetnsPair::kSensorAddr6, port, count, rate, std::to_string(size));
}

Traffic tcp6(int port, int count, int rate, const std::string& flags) {
  return traffic("tcp", NetnsPair::kSensorAddr6, port, count, rate, flags);
}

Traffic connect6(int port, int count, int rate) {
  return traffic("connect", NetnsPair::kSensorAddr6, port, count, rate, "");
}

Traffic frames(const Frames& f) {
  const bool v6 = f.src.find(':') != std::string::npos;
  Traffic argv{ORVANE_FRAME_SENDER,
               NetnsPair::kPeerIf,
               "--src",
               f.src,
               "--dst",
               v6 ? NetnsPair::kSensorAddr6 : NetnsPair::kSensorAddr,
               "--port",
               std::to_string(f.port),
               "--count",
               std::to_string(f.count),
               "--rate",
               std::to_string(f.rate),
               "--seed",
               std::to_string(f.seed)};
  if (!f.tcp_flags.empty()) argv.insert(argv.end(), {"--tcp", f.tcp_flags});
  return argv;
}

SensorRig::SensorRig(std::string secret) : secret_(std::move(secret)) {}

// The sensor goes while its collector still stands, and both go while the namespaces and the
// directory still exist.
SensorRig::~SensorRig() {
  sensor_.reset();
  gate_.reset();
}

::testing::AssertionResult SensorRig::start_gate(const std::vector<std::string>& args) {
  if (!net_.ok()) return ::testing::AssertionFailure() << net_.error();
  // The address is fixed, so the old collector must be gone before the new one starts; assigning
  // over it would have both alive for a moment. If the start then throws, gate_ stays empty and
  // gate() must not be called.
  gate_.reset();
  try {
    gate_ = std::make_unique<Devgate>(
        args, secret_,
        DevgateSite{
            .listen = kGateListen, .record = dir_.path("record"), .prefix = net_.in_sensor({})});
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << e.what();
  }
  return ::testing::AssertionSuccess();
}

std::string SensorRig::gate_url() const {
  // The fallback lets a sensor start before any collector does.
  return gate_ ? gate_->url() : std::string("http://") + kGateListen;
}

void SensorRig::kill_gate() {
  // The object stays after the kill, so gate_url() keeps giving the same URL.
  if (gate_) gate_->kill();
}

std::vector<Received> SensorRig::received() const { return read_record(dir_.path("record")); }

std::vector<nlohmann::json> SensorRig::events() const {
  std::vector<nlohmann::json> bodies;
  // parse throws on a body that is not valid JSON.
  for (const Received& r : received()) bodies.push_back(nlohmann::json::parse(r.body));
  return bodies;
}

bool SensorRig::wait_for_records(std::size_t n, milliseconds timeout) {
  return wait_until([&] { return received().size() >= n; }, timeout);
}

::testing::AssertionResult SensorRig::start_sensor(SensorRun run) {
  if (!net_.ok()) return ::testing::AssertionFailure() << net_.error();
  // With standard output unread, log() stays empty and the wait below could not succeed, so the
  // combination is refused at once.
  if (run.wait_loaded && run.stdout_pipe != StdoutPipe::read) {
    return ::testing::AssertionFailure() << "an unread standard output shows no start-up line";
  }
  // The log belongs to the Child: a restart begins an empty one, and a reference obtained earlier
  // from log() is no longer valid.
  sensor_.reset();
  std::vector<std::string> argv = net_.in_sensor(std::move(run.prefix));
  argv.push_back(run.binary.empty() ? ORVANE_SENSOR_BIN : run.binary);
  for (std::string arg : {std::string("-i"), run.iface, std::string("--gate-url"),
                          run.gate_url.value_or(gate_url())}) {
    argv.push_back(std::move(arg));
  }
  Env env{{"ORVANE_EBPF_OBJ", ORVANE_EBPF_OBJ_PATH}, {"NO_COLOR", "1"}};
  if (run.secret_in_env) {
    env["ORVANE_HMAC_SECRET"] = secret_;
  } else {
    argv.push_back("--hmac-secret");
    argv.push_back(secret_);
  }
  argv.insert(argv.end(), run.args.begin(), run.args.end());
  // Written last, so a name in run.env replaces what the rig set, the secret included.
  for (auto& [name, value] : run.env) env[name] = value;
  try {
    sensor_ = std::make_unique<Child>(argv, env, run.stdout_pipe, run.listen_fds);
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << e.what();
  }
  // This wait also ends when the sensor dies, so a failed start is reported without sitting out
  // the 10 seconds.
  if (run.wait_loaded && !wait_for_log("eBPF program loaded on ", std::chrono::seconds(10))) {
    return ::testing::AssertionFailure() << "the sensor did not load its probe\n" << state();
  }
  return ::testing::AssertionSuccess();
}

bool SensorRig::sensor_running() { return sensor_ && !sensor_->poll_exit().has_value(); }

const std::string& SensorRig::log() const {
  static const std::string none;
  return sensor_ ? sensor_->out() : none;
}

bool SensorRig::wait_for_log(std::string_view needle, milliseconds timeout) {
  // Searches from the start of the log, so a line printed before the call satisfies it too.
  return wait_until([&] { return log().find(needle) != std::string::npos; }, timeout);
}

std::vector<std::string> SensorRig::log_lines(std::string_view needle) const {
  return lines_with(log(), needle);
}

FlushTotals SensorRig::totals() const { return flush_totals(log()); }

std::size_t SensorRig::error_lines() const { return log_lines(" ERROR ").size(); }

// Each ERROR line counts as one event: sent=3 blocked=1 and one ERROR line make 5.
std::uint64_t SensorRig::handled() const {
  const FlushTotals t = totals();
  return t.sent + t.blocked + error_lines();
}

std::optional<ProcessResult> SensorRig::wait_sensor_exit(milliseconds timeout) {
  if (!sensor_ || !sensor_->wait_exit(as_ms(timeout))) return std::nullopt;
  return sensor_->result();
}

ProcessResult SensorRig::stop_sensor(int signal, milliseconds timeout) {
  // Without a sensor the result is the default one, with status -1.
  if (!sensor_) return {};
  return sensor_->stop(signal, as_ms(timeout));
}

std::string SensorRig::state() {
  if (!sensor_) return "no sensor started\n";
  // Polled before the log is read, because poll_exit also collects the last output of a sensor
  // that has ended.
  const auto status = sensor_->poll_exit();
  std::string text =
      status ? "sensor ended with status " + std::to_string(*status) + "\n" : "sensor running\n";
  text += sensor_->err();
  const std::string& out = log();
  std::size_t from = out.size();
  // Steps back over at most 30 newlines. The newline ending the log is the first of them, so a
  // long log that ends in one shows its last 29 lines. `from > 0` keeps `from - 1` from wrapping
  // around.
  for (int lines = 0; lines < 30 && from > 0; ++lines) {
    from = out.rfind('\n', from - 1);
    if (from == std::string::npos) {
      from = 0;
      break;
    }
  }
  return text + out.substr(from);
}

std::array<std::uint64_t, ORVANE_COUNTER_SLOTS> SensorRig::counters() const {
  std::string error;
  const auto counts = probe_counters(net_.sensor_ns(), NetnsPair::kSensorIf, error);
  if (!counts) {
    // Marks the test failed but lets it go on, with all counters zero.
    ADD_FAILURE() << error;
    return {};
  }
  return *counts;
}

std::optional<HeldCounters> SensorRig::hold_counters() const {
  std::string error;
  auto held = HeldCounters::open(net_.sensor_ns(), NetnsPair::kSensorIf, error);
  if (!held) ADD_FAILURE() << error;
  return held;
}

bool SensorRig::settled() {
  std::string error;
  // Calls probe_counters directly, since counters() would fail the test on an unreadable map,
  // where a polled condition should just be false. With 500 packet and 2 security records emitted,
  // handled() must be 502. It sees only output already read, so poll this through wait_until.
  const auto c = probe_counters(net_.sensor_ns(), NetnsPair::kSensorIf, error);
  return c && handled() == (*c)[ORVANE_COUNT_PACKET_EMITTED] + (*c)[ORVANE_COUNT_SECURITY_EMITTED];
}

::testing::AssertionResult SensorRig::send(const std::vector<Traffic>& senders,
                                           const std::function<void()>& tick,
                                           milliseconds timeout) {
  std::vector<std::unique_ptr<Child>> running;
  try {
    // All senders start before the first is waited for, which makes them run side by side. An
    // early return destroys `running` and so kills those still going.
    for (const Traffic& argv : senders) {
      running.push_back(std::make_unique<Child>(net_.in_peer(argv), Env{}));
    }
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << e.what();
  }
  // One deadline for all: if the first sender takes 100 of 150 seconds, the next has 50 left.
  const auto deadline = Clock::now() + timeout;
  const Pause pump_and_tick = [&](milliseconds d) {
    pump(d);
    if (tick) tick();
  };
  for (auto& child : running) {
    std::optional<int> status;
    test::wait_until([&] { return (status = child->poll_exit()).has_value(); },
                     std::chrono::ceil<milliseconds>(deadline - Clock::now()), milliseconds(20),
                     pump_and_tick);
    if (!status) return ::testing::AssertionFailure() << "a traffic sender did not finish";
    if (*status != 0) {
      return ::testing::AssertionFailure() << "a traffic sender failed: " << child->err();
    }
  }
  return ::testing::AssertionSuccess();
}

ProcessResult SensorRig::http_get(const std::string& listen, const std::string& path,
                                  std::chrono::seconds limit) {
  // The rig's children are not read while curl runs, and run_process's default limit of 10 seconds
  // applies besides `limit`.
  return run_process(net_.in_sensor({"/usr/bin/curl", "-sS", "--max-time",
                                     std::to_string(limit.count()), "http://" + listen + path}),
                     {});
}

std::string SensorRig::http_status(const std::string& listen, const std::string& path,
                                   std::chrono::seconds limit) {
  return run_process(net_.in_sensor({"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w",
                                     "%{http_code}", "--max-time", std::to_string(limit.count()),
                                     "http://" + listen + path}),
                     {})
      .out;
}

std::optional<std::uint64_t> SensorRig::metric(const std::string& listen,
                                               const std::string& sample) {
  std::istringstream in(http_get(listen, "/metrics").out);
  for (std::string line; std::getline(in, line);) {
    // The added space makes the whole sample name match: "a_total" does not pick up "a_total_x 5".
    if (line.starts_with(sample + " ")) return std::stoull(line.substr(sample.size() + 1));
  }
  return std::nullopt;
}

bool SensorRig::wait_until(const std::function<bool()>& done, milliseconds timeout) {
  // A sensor that ends meanwhile ends the wait: nothing more will come.
  const bool was_running = sensor_running();
  test::wait_until([&] { return done() || (was_running && !sensor_running()); }, timeout,
                   milliseconds(50), [&](milliseconds d) { pump(d); });
  // Asked again because the sensor's end may have stopped the wait; `done` therefore has to bear
  // repeated calls.
  return done();
}

void SensorRig::pump(milliseconds d) {
  const auto until = Clock::now() + d;
  // Child::pump returns at its first read, so the loop goes on with the time left. Rounding up
  // keeps a remainder under 1 ms from counting as zero. A `d` of zero reads nothing.
  for (auto left = d; left > milliseconds::zero();
       left = std::chrono::ceil<milliseconds>(until - Clock::now())) {
    if (also_pump_) also_pump_();
    // Takes only what is ready, leaving the waiting time to the sensor's pipes.
    if (gate_) gate_->child().pump(0);
    if (sensor_ && sensor_->output_open()) {
      sensor_->pump(as_ms(left));
    } else {
      std::this_thread::sleep_until(until);
    }
  }
}

}  // namespace orvane::test
