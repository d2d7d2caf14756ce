#pragma once

// The rig for process-level tests: the real sensor and the development collector in a namespace
// of the test's own, traffic from a peer namespace, and waits on conditions with deadlines.
//
//   TEST(Stop, TermDeliversWhatIsPending) {
//     ORVANE_REQUIRE_ROOT();
//     test::SensorRig rig;
//     ASSERT_TRUE(rig.start_gate({"--hold-ms", "5"}));
//     ASSERT_TRUE(rig.start_sensor(
//         {.args = {"--ports", "8108", "--batch-size", "1000", "--flush-interval-ms", "60000"}}));
//     ASSERT_TRUE(rig.send({test::udp(8108, 500)}));
//     auto emitted = [&] { return rig.counters()[ORVANE_COUNT_PACKET_EMITTED] == 500; };
//     ASSERT_TRUE(rig.wait_until(emitted, 10s)) << rig.state();
//     const test::ProcessResult end = rig.stop_sensor(SIGTERM, 10s);
//     EXPECT_EQ(end.status, 0) << rig.state();
//     EXPECT_EQ(rig.received().size(), 500u);
//   }
//
// Other pieces: a collector that holds each answer, start_gate({"--hold-ms", "20"}), whose
// received() tells each request's connection (conn=); a log that nobody reads any more,
// `UniqueFd out = rig.sensor().take_stdout();` held unread; a deleted interface,
// test::run_process({"/usr/bin/ip", "-n", rig.net().sensor_ns(), "link", "del", "veth-s"}, {}).
//
// Build the test with orvane_rig_test() in CMake. Everything the rig starts dies with the test's
// thread, and the namespaces go when the rig does or when the test process dies, so a failed
// assertion or a crash leaves nothing running. Output is read while the rig waits (wait_until,
// send, pump...); a test that waits by other means lets the sensor block on a full pipe.
// Assert sizes before indexing what the rig returns: a failed run must fail, not crash.
// Exact counts go after a condition that says everything has arrived, such as settled().

#include <signal.h>

#include <gtest/gtest.h>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_records.h"
#include "support/devgate.hpp"
#include "support/netns.hpp"
#include "support/probe_counters.hpp"
#include "support/process.hpp"
#include "support/sensor_log.hpp"
#include "support/temp_dir.hpp"

namespace orvane::test {

// A command run in the peer's namespace that sends bounded traffic to the sensor's address.
using Traffic = std::vector<std::string>;
// `count` UDP datagrams with `size` bytes of payload to `port`, `rate` a second (0: at once).
Traffic udp(int port, int count, int rate = 0, int size = 16);
// `count` raw TCP segments with `flags` (letters of FSRPAUEC, e.g. "S" or "FPU") to `port`.
Traffic tcp(int port, int count, int rate = 0, const std::string& flags = "S");
// The same over IPv6, from the peer's IPv6 address to the sensor's.
Traffic udp6(int port, int count, int rate = 0, int size = 16);
Traffic tcp6(int port, int count, int rate = 0, const std::string& flags = "S");
// `count` TCP connections to `port` opened through the peer's own stack over IPv6: one SYN
// each, refused by the sensor's side when nothing listens there.
Traffic connect6(int port, int count, int rate = 0);

// Raw frames from the peer's interface with any source address: `src` is one address, or a
// network each frame's source is drawn from at random ("0.0.0.0/0", "2001:2::/64"); to the
// sensor's address of the same family. UDP, or TCP with `tcp_flags` (letters of FSRPAUEC).
struct Frames {
  std::string src;
  int port;
  int count;
  int rate = 0;  // a second; 0: at once
  std::string tcp_flags = {};
  std::uint64_t seed = 1;
};
Traffic frames(const Frames& f);

// How start_sensor runs the sensor; every member has a default.
struct SensorRun {
  std::vector<std::string> args{};        // more options, e.g. {"--ports", "8108"}
  std::optional<std::string> gate_url{};  // default: the rig's collector
  std::string iface = NetnsPair::kSensorIf;
  bool secret_in_env = false;  // ORVANE_HMAC_SECRET instead of --hmac-secret
  // Added to ORVANE_EBPF_OBJ (the built probe) and NO_COLOR=1; a name given here wins.
  Env env{};
  std::vector<std::string> prefix{};  // runs the sensor under this inside the namespace
  std::string binary{};               // default: the built orvane-sensor
  // Wait for "eBPF program loaded on "; false returns as soon as it runs (for a start that
  // must fail: then wait_sensor_exit).
  bool wait_loaded = true;
  // Standard output unread or closed from the start (needs wait_loaded false). To stop reading
  // a sensor that has started, use sensor().take_stdout() instead.
  StdoutPipe stdout_pipe = StdoutPipe::read;
  // Descriptors a service manager hands over at the start (LISTEN_FDS): see support/supervisor.
  std::vector<int> listen_fds{};
};

class SensorRig {
 public:
  // The collector listens here, on the sensor namespace's loopback; fixed, so that a restarted
  // collector comes back under the same URL.
  static constexpr const char* kGateListen = "127.0.0.1:18088";

  explicit SensorRig(std::string secret = "rig-secret");
  ~SensorRig();
  SensorRig(const SensorRig&) = delete;
  SensorRig& operator=(const SensorRig&) = delete;

  NetnsPair& net() { return net_; }
  const TempDir& dir() const { return dir_; }
  const std::string& secret() const { return secret_; }

  // The collector. start_gate starts orvane-devgate with `args` added (--hold-ms, --answer,
  // --tls-cert...) and waits until it listens; a running one is killed first, and a restart
  // appends to the same record.
  ::testing::AssertionResult start_gate(const std::vector<std::string>& args = {});
  Devgate& gate() { return *gate_; }
  std::string gate_url() const;  // http://127.0.0.1:18088 unless the collector says otherwise
  void kill_gate();              // at once, like a crash: what it holds is never answered
  std::vector<Received> received() const;      // the record, in arrival order
  std::vector<nlohmann::json> events() const;  // the recorded bodies, parsed
  bool wait_for_records(std::size_t n, std::chrono::milliseconds timeout);  // at least n

  // The sensor. start_sensor starts it in the sensor's namespace with `-i IFACE --gate-url URL
  // --hmac-secret SECRET` and run.args; a running one is killed first.
  ::testing::AssertionResult start_sensor(SensorRun run = {});
  Child& sensor() { return *sensor_; }
  bool sensor_running();
  const std::string& log() const;  // standard output so far; empty before a start
  bool wait_for_log(std::string_view needle, std::chrono::milliseconds timeout);
  std::vector<std::string> log_lines(std::string_view needle) const;
  FlushTotals totals() const;
  std::size_t error_lines() const;  // lines at level ERROR
  // Events the log shows as ended: counted in a "flush complete" line or reported by an ERROR line.
  std::uint64_t handled() const;
  // Waits up to `timeout` for the sensor to end; its status and whole output when it has.
  std::optional<ProcessResult> wait_sensor_exit(std::chrono::milliseconds timeout);
  // Sends `signal` and waits up to `timeout` for the end; SIGKILL after that (status 137).
  ProcessResult stop_sensor(int signal = SIGTERM,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // For failure messages: the sensor's state, standard error and last lines.
  std::string state();

  // GET http://`listen``path` from inside the sensor's namespace, as a client there would (curl,
  // at most `limit`): the body in out, curl's exit status in status.
  ProcessResult http_get(const std::string& listen, const std::string& path,
                         std::chrono::seconds limit = std::chrono::seconds(2));
  // The status code of that answer ("200", "503"...); "000" when none came.
  std::string http_status(const std::string& listen, const std::string& path,
                          std::chrono::seconds limit = std::chrono::seconds(2));
  // A sample's value as the sensor's metrics endpoint at `listen` serves it, e.g.
  // metric(listen, "orvane_records_read_total{kind=\"packet\"}"); nothing when not served.
  std::optional<std::uint64_t> metric(const std::string& listen, const std::string& sample);

  // The probe's counters (enum orvane_counter) summed over CPUs; a failure when unreadable.
  std::array<std::uint64_t, ORVANE_COUNTER_SLOTS> counters() const;
  // The same map held open, to read once the sensor has detached and ended; nothing (and a
  // failure) when no probe runs.
  std::optional<HeldCounters> hold_counters() const;
  // Whether every record the probe has emitted so far is handled(). Once the traffic is sent and
  // this holds, nothing more reaches the collector or the log.
  bool settled();

  // Runs the senders side by side and waits for all of them (at most `timeout`), reading the
  // children's output meanwhile; `tick` runs between reads.
  ::testing::AssertionResult send(const std::vector<Traffic>& senders,
                                  const std::function<void()>& tick = {},
                                  std::chrono::milliseconds timeout = std::chrono::seconds(150));
  // Reads the children's output until `done()` holds (true) or `timeout` passes (false). Returns
  // early, with done(), when the sensor ends during the wait.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  // Reads the children's output for `d`.
  void pump(std::chrono::milliseconds d);
  // Runs `f` too whenever the rig reads the children's output (a supervisor's socket).
  void also_pump(std::function<void()> f) { also_pump_ = std::move(f); }

 private:
  TempDir dir_;  // first: outlives everything that writes into it
  std::string secret_;
  NetnsPair net_;  // the processes inside go before it does
  std::unique_ptr<Devgate> gate_;
  std::unique_ptr<Child> sensor_;
  std::function<void()> also_pump_;
};

}  // namespace orvane::test
