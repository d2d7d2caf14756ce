// The notifier and the heartbeat against a notify socket of the test's own, in this process: what
// goes out, what a full socket costs (nothing but dropped messages, counted exactly), and how
// often the health beat comes whatever the watchdog's time.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/health.hpp"
#include "common/unique_fd.hpp"
#include "service/heartbeat.hpp"
#include "service/notify.hpp"
#include "support/temp_dir.hpp"

namespace orvane::service {
namespace {

using namespace std::chrono_literals;

// A datagram socket where NOTIFY_SOCKET points, read only when the test says so.
struct ManagerSocket {
  test::TempDir dir;
  std::string path = dir.path("notify");
  UniqueFd fd{socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};

  explicit ManagerSocket(const char* watchdog_usec) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    unsetenv("WATCHDOG_PID");
    if (watchdog_usec != nullptr) {
      setenv("WATCHDOG_USEC", watchdog_usec, 1);
    } else {
      unsetenv("WATCHDOG_USEC");
    }
  }
  ~ManagerSocket() {
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
  }

  std::vector<std::string> take() {
    std::vector<std::string> got;
    char buf[4096];
    for (ssize_t n; (n = recv(fd.get(), buf, sizeof buf, 0)) > 0;) {
      got.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
};

std::size_t max_dgram_qlen() {
  std::ifstream in("/proc/sys/net/unix/max_dgram_qlen");
  std::size_t n = 0;
  in >> n;
  return n;
}

// A manager that stops reading: every call returns at once, what found no room is counted as
// dropped (exactly what did not arrive), and the last state message goes out once there is room.
TEST(Notifier, FullSocketDropsAndCountsAndNeverWaits) {
  ManagerSocket manager("1000000");
  Notifier n = Notifier::from_environment();
  const std::size_t room = max_dgram_qlen();
  ASSERT_GT(room, 0u);
  const std::size_t pings = room + 20;
  for (std::size_t i = 0; i < pings; ++i) n.alive();
  n.ready("first");   // no room: kept
  n.ready("second");  // replaces it: the first is dropped
  const auto queued = manager.take();
  EXPECT_LT(queued.size(), pings);
  EXPECT_EQ(n.dropped(), pings - queued.size() + 1);
  for (const auto& m : queued) EXPECT_EQ(m, "WATCHDOG=1");
  n.resend();
  EXPECT_EQ(manager.take(), std::vector<std::string>{"READY=1\nSTATUS=second"});
  n.resend();  // sent already: nothing more
  EXPECT_TRUE(manager.take().empty());
}

// Runs a heartbeat for `d` against a manager with the given watchdog time; what it received.
std::vector<std::string> beat_for(const char* watchdog_usec, Health& health,
                                  std::chrono::milliseconds d) {
  ManagerSocket manager(watchdog_usec);
  Notifier n = Notifier::from_environment();
  asio::io_context io;
  {
    const Heartbeat heartbeat(io.get_executor(), health, n);
    io.run_for(d);
  }
  return manager.take();
}

// Without a watchdog nothing is pinged; with a long one the health beat still comes every
// Heartbeat::kPeriod (the endpoint would call the sensor stuck after Health::kStale), and the
// pings come a quarter of the watchdog's time apart.
TEST(Heartbeat, BeatsOftenAndPingsOnlyAWatchdog) {
  struct Case {
    const char* watchdog_usec;
    std::size_t least_pings;
    std::size_t most_pings;
  };
  // 1 s: a ping at once and every 250 ms after it, the last one maybe just past the end.
  for (const Case c : {Case{nullptr, 0, 0}, Case{"20000000", 1, 1}, Case{"1000000", 4, 5}}) {
    SCOPED_TRACE(c.watchdog_usec == nullptr ? "no watchdog" : c.watchdog_usec);
    Health health;
    health.beat(Health::Clock::now() - 1h);
    const auto got = beat_for(c.watchdog_usec, health, 1100ms);
    std::size_t pings = 0;
    for (const auto& m : got) pings += m == "WATCHDOG=1";
    EXPECT_GE(pings, c.least_pings);
    EXPECT_LE(pings, c.most_pings);
    // The last beat came within a period (and some slack) of the end.
    EXPECT_TRUE(health.live(Health::Clock::now() + Health::kStale - Heartbeat::kPeriod - 200ms));
  }
}

}  // namespace
}  // namespace orvane::service
