// What a service manager hears from the sensor, through a notify socket of the test's own
// (NOTIFY_SOCKET, WATCHDOG_USEC): READY=1 once capture runs, WATCHDOG=1 from the main context
// while it turns, STOPPING=1 when a stop begins. The sensor built with test hooks hangs its main
// context on SIGUSR1: the pings stop meanwhile and /healthz says so.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/kernel.hpp"
#include "support/rig.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::SensorRig;

constexpr const char* kMetricsListen = "127.0.0.1:19466";

struct Message {
  std::string text;
  Clock::time_point at;
  bool log_loaded = false;   // "eBPF program loaded on " was on standard output when it came
  bool log_stopped = false;  // "sensor stopped" was
};

// A datagram socket bound where NOTIFY_SOCKET will point, as systemd's own.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = UniqueFd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok_ = fd_ && bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  // Every datagram waiting now.
  std::vector<std::string> take() {
    std::vector<std::string> got;
    char buf[4096];
    for (ssize_t n; (n = recv(fd_.get(), buf, sizeof buf, 0)) > 0;) {
      got.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  std::string path_;
  UniqueFd fd_;
  bool ok_ = false;
};

// Reads the sensor's output and the socket side by side for `d`, stamping each message with the
// time and what the log held once everything written before it had been read.
void listen(SensorRig& rig, NotifySocket& sock, std::vector<Message>& messages,
            std::chrono::milliseconds d) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until) {
    rig.pump(5ms);
    const auto got = sock.take();
    if (got.empty()) continue;
    const auto at = Clock::now();
    rig.pump(20ms);  // what the sensor wrote before sending is in the pipe by now
    for (const auto& text : got) {
      messages.push_back({text, at, rig.log().find("eBPF program loaded on ") != std::string::npos,
                          rig.log().find(" sensor stopped ") != std::string::npos});
    }
  }
}

std::vector<Clock::time_point> pings(const std::vector<Message>& messages, Clock::time_point from,
                                     Clock::time_point to) {
  std::vector<Clock::time_point> at;
  for (const auto& m : messages) {
    if (m.text == "WATCHDOG=1" && m.at >= from && m.at < to) at.push_back(m.at);
  }
  return at;
}

std::chrono::milliseconds longest_gap(const std::vector<Clock::time_point>& at) {
  Clock::duration longest{};
  for (std::size_t i = 1; i < at.size(); ++i) longest = std::max(longest, at[i] - at[i - 1]);
  return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

std::string http_status(SensorRig& rig, const std::string& path) {
  return test::run_process(rig.net().in_sensor({"/usr/bin/curl", "-sS", "-o", "/dev/null", "-w",
                                                "%{http_code}", "--max-time", "2",
                                                std::string("http://") + kMetricsListen + path}),
                           {}, 10000)
      .out;
}

TEST(Notify, ReadyWatchdogAndStoppingFromTheMainContext) {
  ORVANE_REQUIRE_ROOT();
  SensorRig rig;
  NotifySocket sock(rig.dir().path("notify"));
  ASSERT_TRUE(sock.ok());
  // Each answer held 300 ms: the stop below has something to deliver for a while.
  ASSERT_TRUE(rig.start_gate({"--hold-ms", "300"}));
  ASSERT_TRUE(
      rig.start_sensor({.args = {"--ports", "8108", "--batch-size", "100", "--flush-interval-ms",
                                 "60000", "--metrics-listen", kMetricsListen},
                        .env = {{"NOTIFY_SOCKET", sock.path()},
                                {"WATCHDOG_USEC", "1000000"},
                                {"ORVANE_TEST_HANG_MS", "4000"}},
                        .binary = ORVANE_SENSOR_HOOKS_BIN,
                        .wait_loaded = false}));
  std::vector<Message> messages;
  const auto ready = [&] {
    for (const auto& m : messages) {
      if (m.text.starts_with("READY=1")) return true;
    }
    return false;
  };
  for (const auto deadline = Clock::now() + 15s; !ready() && Clock::now() < deadline;) {
    listen(rig, sock, messages, 100ms);
  }
  ASSERT_TRUE(ready()) << rig.state();
  ASSERT_FALSE(messages.empty());
  // Nothing before it: readiness is the first word, and it comes after the start-up line.
  EXPECT_EQ(messages[0].text, "READY=1\nSTATUS=capturing on veth-s");
  EXPECT_TRUE(messages[0].log_loaded) << rig.log();
  EXPECT_EQ(http_status(rig, "/readyz"), "200");
  EXPECT_EQ(http_status(rig, "/healthz"), "200");

  // Pings every 250 ms (a quarter of WATCHDOG_USEC) while the main context turns.
  const auto turning = Clock::now();
  listen(rig, sock, messages, 1500ms);
  const auto before = pings(messages, turning, Clock::now());
  EXPECT_GE(before.size(), 4u);
  EXPECT_LT(longest_gap(before), 500ms);

  // The main context hangs for 4 s: no ping meanwhile, and /healthz turns 503 once it has not
  // turned for 3 s; the metrics thread still answers.
  const auto hang = Clock::now();
  ASSERT_TRUE(rig.sensor().signal(SIGUSR1));
  listen(rig, sock, messages, 3300ms);
  EXPECT_EQ(http_status(rig, "/healthz"), "503");
  EXPECT_EQ(http_status(rig, "/readyz"), "200");
  listen(rig, sock, messages, 2000ms);
  const auto during = pings(messages, hang + 100ms, hang + 3900ms);
  EXPECT_TRUE(during.empty()) << during.size() << " pings while the main context hung";
  const auto after = pings(messages, hang + 4500ms, Clock::now());
  EXPECT_GE(after.size(), 2u) << "the pings did not come back";
  EXPECT_EQ(http_status(rig, "/healthz"), "200");

  // A stop: STOPPING=1 as it begins, long before the stop is done, and /readyz turns 503.
  ASSERT_TRUE(rig.send({test::udp(8108, 20)}));
  ASSERT_TRUE(
      rig.wait_until([&] { return rig.counters()[ORVANE_COUNT_PACKET_EMITTED] == 20; }, 10s));
  ASSERT_TRUE(rig.sensor().signal(SIGTERM));
  const auto stopping = [&] {
    for (const auto& m : messages) {
      if (m.text.starts_with("STOPPING=1")) return &m;
    }
    return static_cast<const Message*>(nullptr);
  };
  for (const auto deadline = Clock::now() + 5s; !stopping() && Clock::now() < deadline;) {
    listen(rig, sock, messages, 20ms);
  }
  ASSERT_NE(stopping(), nullptr) << rig.state();
  EXPECT_EQ(stopping()->text, "STOPPING=1\nSTATUS=stopping: delivering what is pending");
  EXPECT_FALSE(stopping()->log_stopped);
  EXPECT_EQ(http_status(rig, "/readyz"), "503");
  // The manager keeps reading (sd_notify waits for room in the socket's queue).
  for (const auto deadline = Clock::now() + 15s; rig.sensor_running() && Clock::now() < deadline;) {
    listen(rig, sock, messages, 100ms);
  }
  const auto end = rig.wait_sensor_exit(1s);
  ASSERT_TRUE(end) << rig.state();
  EXPECT_EQ(end->status, 128 + SIGTERM) << rig.state();
  EXPECT_NE(rig.log().find(" sensor stopped "), std::string::npos);
  std::size_t readies = 0;
  for (const auto& m : messages) readies += m.text.starts_with("READY=1");
  EXPECT_EQ(readies, 1u);
}

}  // namespace
}  // namespace orvane
