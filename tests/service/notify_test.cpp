// What a service manager hears from the sensor, through a notify socket of the test's own
// (NOTIFY_SOCKET, WATCHDOG_USEC): READY=1 once capture runs, WATCHDOG=1 from the main context
// while it turns, STOPPING=1 when a stop begins. The sensor built with test hooks hangs its main
// context on SIGUSR1: the pings stop meanwhile and /healthz says so. Times of the messages are the
// kernel's (when each datagram arrived), not when the test came to read them, and the endpoints
// are asked from this process: a busy machine delays the test's reading, not what it measures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/kernel.hpp"
#include "support/loopback.hpp"
#include "support/rig.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;  // the kernel stamps datagrams with it
using test::SensorRig;

constexpr int kMetricsPort = 19466;
const std::string kMetricsListen = "127.0.0.1:" + std::to_string(kMetricsPort);

struct Message {
  std::string text;
  Clock::time_point at;      // when it arrived
  bool log_loaded = false;   // "eBPF program loaded on " was on standard output when it came
  bool log_stopped = false;  // "sensor stopped" was
};

// Runs `fn` on a thread that has joined the network namespace `ns`: sockets it makes live there.
template <typename Fn>
void in_netns(const std::string& ns, Fn fn) {
  std::thread([&] {
    const UniqueFd netns(open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    if (netns && setns(netns.get(), CLONE_NEWNET) == 0) fn();
  }).join();
}

// A datagram socket bound where NOTIFY_SOCKET will point, as systemd's own, made in `ns` (its
// queue then holds net.unix.max_dgram_qlen of that namespace: 10).
class NotifySocket {
 public:
  NotifySocket(const std::string& path, const std::string& ns) : path_(path) {
    in_netns(
        ns, [&] { fd_ = UniqueFd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)); });
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const int on = 1;
    ok_ = fd_ && bind(fd_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
          setsockopt(fd_.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
  }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }
  // Every datagram waiting now, with the time it arrived.
  std::vector<std::pair<std::string, Clock::time_point>> take() {
    std::vector<std::pair<std::string, Clock::time_point>> got;
    char buf[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    for (;;) {
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(fd_.get(), &msg, 0);
      if (n <= 0) break;
      Clock::time_point at = Clock::now();
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
          timespec ts{};
          std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
          at = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
              std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
        }
      }
      got.emplace_back(std::string(buf, static_cast<std::size_t>(n)), at);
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
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    rig.pump(5ms);
    const auto got = sock.take();
    if (got.empty()) continue;
    rig.pump(20ms);  // what the sensor wrote before sending is in the pipe by now
    for (const auto& [text, at] : got) {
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

// The status of GET `path` on the metrics endpoint, asked from a socket in the sensor's
// namespace; "none" when no answer came within a second.
std::string http_status(SensorRig& rig, const std::string& path) {
  std::string answer;
  in_netns(rig.net().sensor_ns(), [&] {
    const UniqueFd fd = test::connect_loopback(kMetricsPort);
    if (!fd) return;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    char buf[512];
    pollfd p{fd.get(), POLLIN, 0};
    for (const auto end = std::chrono::steady_clock::now() + 1s;
         answer.size() < 12 && std::chrono::steady_clock::now() < end && poll(&p, 1, 100) >= 0;) {
      if (!(p.revents & POLLIN)) continue;
      const ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
  });
  return answer.starts_with("HTTP/1.1 ") && answer.size() >= 12 ? answer.substr(9, 3) : "none";
}

TEST(Notify, ReadyWatchdogAndStoppingFromTheMainContext) {
  ORVANE_REQUIRE_ROOT();
  SensorRig rig;
  NotifySocket sock(rig.dir().path("notify"), rig.net().sensor_ns());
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

  // The main context hangs for 4 s: the pings stop for that long, and /healthz turns 503 once it
  // has not turned for 3 s; the metrics thread still answers.
  const auto hang = Clock::now();
  ASSERT_TRUE(rig.sensor().signal(SIGUSR1));
  std::string healthz = "200";
  std::string readyz;
  for (const auto deadline = hang + 6s; healthz != "503" && Clock::now() < deadline;) {
    listen(rig, sock, messages, 50ms);
    healthz = http_status(rig, "/healthz");
    readyz = http_status(rig, "/readyz");
  }
  EXPECT_EQ(healthz, "503");
  EXPECT_EQ(readyz, "200");
  // Until the pings are back, and a few more.
  const auto back = [&] { return pings(messages, hang + 3500ms, Clock::now() + 1h).size() >= 3; };
  for (const auto deadline = hang + 8s; !back() && Clock::now() < deadline;) {
    listen(rig, sock, messages, 50ms);
  }
  ASSERT_TRUE(back()) << "the pings did not come back";
  const auto around = pings(messages, hang - 1s, Clock::now() + 1h);
  EXPECT_GE(longest_gap(around), 3700ms) << "pings while the main context hung";
  EXPECT_LT(longest_gap(around), 5s);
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
  // The manager keeps reading to the end.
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

// A manager that never reads its socket: once its queue is full the sensor drops what it cannot
// send and goes on. Delivery, the health endpoint and the stop are as without a manager; the
// drops show in the metrics, and what the queue holds is the start of what was sent.
TEST(Notify, NeverReadSocketHoldsNothingUp) {
  ORVANE_REQUIRE_ROOT();
  SensorRig rig;
  NotifySocket sock(rig.dir().path("notify"), rig.net().sensor_ns());
  ASSERT_TRUE(sock.ok());
  ASSERT_TRUE(rig.start_gate());
  ASSERT_TRUE(
      rig.start_sensor({.args = {"--ports", "8108", "--metrics-listen", kMetricsListen},
                        .env = {{"NOTIFY_SOCKET", sock.path()}, {"WATCHDOG_USEC", "400000"}}}));
  rig.pump(1500ms);  // a ping every 100 ms: the queue of 10 is full by now
  ASSERT_TRUE(rig.send({test::udp(8108, 1500, 1000)}));
  EXPECT_TRUE(rig.wait_for_records(1500, 20s)) << rig.state();
  EXPECT_EQ(http_status(rig, "/healthz"), "200");
  const std::string metrics = rig.http_get(kMetricsListen, "/metrics").out;
  const auto at = metrics.find("\norvane_notify_dropped_total ");
  ASSERT_NE(at, std::string::npos) << metrics;
  EXPECT_GT(std::stoull(metrics.substr(at + 29)), 0u);

  const auto signalled = std::chrono::steady_clock::now();
  const test::ProcessResult end = rig.stop_sensor(SIGTERM, 10s);
  EXPECT_EQ(end.status, 128 + SIGTERM) << rig.state();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 3s);
  const auto queued = sock.take();
  ASSERT_GE(queued.size(), 10u);
  EXPECT_EQ(queued[0].first, "READY=1\nSTATUS=capturing on veth-s");
  for (std::size_t i = 1; i < queued.size(); ++i) EXPECT_EQ(queued[i].first, "WATCHDOG=1");
}

}  // namespace
}  // namespace orvane
