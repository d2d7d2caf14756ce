#pragma once

// What the tests of a running sensor's end share: the sensor and devgate in namespaces, traffic
// from the peer, and the sensor's raw wait status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "orvane_records.h"
#include "sensor_harness.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

namespace orvane::lifecycle {

using namespace std::chrono_literals;
using test::Child;
using test::lines_with;
using test::NetnsPair;
using Clock = std::chrono::steady_clock;

constexpr const char* kSecret = "lifecycle-secret";
constexpr const char* kGateListen = "127.0.0.1:18089";
constexpr const char* kGateUrl = "http://127.0.0.1:18089";

inline std::vector<std::string> udp(int port, int count, int rate) {
  return {"udp",
          NetnsPair::kSensorAddr,
          std::to_string(port),
          std::to_string(count),
          std::to_string(rate),
          "16"};
}

inline std::vector<std::string> tcp(int port, int count, int rate, const std::string& flags) {
  return {"tcp",
          NetnsPair::kSensorAddr,
          std::to_string(port),
          std::to_string(count),
          std::to_string(rate),
          flags};
}

// The value of field `name` in log line `line` (an unsigned integer); nothing when absent.
inline std::optional<std::uint64_t> field(const std::string& line, const std::string& name) {
  const std::regex re(" " + name + "=([0-9]+)");
  std::smatch m;
  if (!std::regex_search(line, m, re)) return std::nullopt;
  return std::stoull(m[1]);
}

// The sensor and devgate in the sensor's namespace, traffic from the peer's.
class Rig {
 public:
  NetnsPair net;  // declared first: the processes inside it go before it does
  std::unique_ptr<Child> gate;
  std::unique_ptr<Child> sensor;

  Rig()
      : record_("/tmp/orvane-lifecycle-" + std::to_string(getpid()) + "-" +
                std::to_string(counter_++) + ".log") {
    std::remove(record_.c_str());
  }
  ~Rig() {
    if (sensor && !raw_status_) sensor->kill_and_wait();
    sensor.reset();
    gate.reset();
    std::remove(record_.c_str());
  }

  ::testing::AssertionResult start_gate(const std::vector<std::string>& extra = {}) {
    if (!net.ok()) return ::testing::AssertionFailure() << net.error();
    std::vector<std::string> argv{
        ORVANE_DEVGATE_BIN, "--listen", kGateListen, "--hmac-secret", kSecret,
        "--record",         record_,    "--quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    gate = std::make_unique<Child>(net.in_sensor(argv), test::Env{});
    if (!gate->wait_for_stdout("listening on http://", 5000)) {
      return ::testing::AssertionFailure() << "devgate: " << gate->out() << gate->err();
    }
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult start_sensor(const std::vector<std::string>& options) {
    if (!net.ok()) return ::testing::AssertionFailure() << net.error();
    std::vector<std::string> argv{ORVANE_SENSOR_BIN, "-i",      NetnsPair::kSensorIf,
                                  "--gate-url",      kGateUrl,  "--hmac-secret",
                                  kSecret,           "--ports", "8108"};
    argv.insert(argv.end(), options.begin(), options.end());
    sensor = std::make_unique<Child>(
        net.in_sensor(argv),
        test::Env{{"ORVANE_EBPF_OBJ", ORVANE_EBPF_OBJ_PATH}, {"NO_COLOR", "1"}});
    if (!sensor->wait_for_stdout("eBPF program loaded on veth-s", 10000)) {
      return ::testing::AssertionFailure() << sensor->out() << sensor->err();
    }
    return ::testing::AssertionSuccess();
  }

  // Runs one sender from the peer to its end, reading the sensor's output meanwhile. With
  // `cpu`, the sender runs on that CPU only, and so does the probe for its packets.
  void send(const std::vector<std::string>& args, std::optional<int> cpu = std::nullopt) {
    std::vector<std::string> argv{"/usr/bin/python3", ORVANE_TRAFFIC_SCRIPT};
    if (cpu) argv.insert(argv.begin(), {"/usr/bin/taskset", "-c", std::to_string(*cpu)});
    argv.insert(argv.end(), args.begin(), args.end());
    Child sender(net.in_peer(argv), test::Env{});
    const auto deadline = Clock::now() + 60s;
    std::optional<int> status;
    while (!(status = sender.poll_exit()) && Clock::now() < deadline) pump(20ms);
    ASSERT_TRUE(status) << "a traffic sender did not finish";
    ASSERT_EQ(*status, 0) << sender.err();
  }

  void pump(std::chrono::milliseconds d) {
    if (raw_status_) return;
    sensor->wait_for_stdout("\x01", static_cast<int>(d.count()));
  }

  // Reads the sensor's output until `done()` holds or `limit` has passed; returns done().
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline) return done();
      pump(50ms);
    }
    return true;
  }

  // Waits for the sensor to end, for up to `limit`, reading its output; the raw wait status
  // (to tell an end by a signal from an exit), or nothing while it still runs.
  std::optional<int> wait_end(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!raw_status_) {
      int raw = 0;
      if (::waitpid(sensor->pid(), &raw, WNOHANG) == sensor->pid()) {
        raw_status_ = raw;
        break;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      sensor->wait_for_stdout("\x01", 20);
    }
    // The rest of its output: the pipes end once it is gone.
    sensor->wait_for_stdout("\x01", 2000);
    return raw_status_;
  }

  void signal(int sig) { ASSERT_EQ(::kill(sensor->pid(), sig), 0); }

  std::vector<nlohmann::json> events() const { return test::recorded_events(record_); }
  const std::string& log() const { return sensor->out(); }
  std::array<std::uint64_t, ORVANE_COUNTER_SLOTS> counters() const {
    return test::probe_counters(net.sensor_ns());
  }
  std::string state() const {
    return "sensor stderr: " + sensor->err() + "\nsensor log:\n" + sensor->out();
  }

 private:
  static inline std::atomic<int> counter_{0};
  std::string record_;
  std::optional<int> raw_status_;
};

inline std::vector<std::string> pending(std::uint64_t timeout_ms = 10000) {
  // Nothing is flushed on its own for a minute.
  return {"--batch-size",        "1000",
          "--flush-interval-ms", "60000",
          "--stop-timeout-ms",   std::to_string(timeout_ms)};
}

}  // namespace orvane::lifecycle
