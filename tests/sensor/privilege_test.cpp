// The sensor as an ordinary user (nobody) holding only CAP_BPF, CAP_NET_ADMIN and CAP_PERFMON,
// with no locked memory allowed at all: it starts and delivers. Without any one of the three it
// fails cleanly at start-up (fatal error report, status 1) and leaves nothing attached.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "support/kernel.hpp"
#include "support/rig.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::NetnsPair;

constexpr const char* kNobody = "65534";

// The sensor and its probe where nobody can read them, whatever the build directory's modes.
class Install {
 public:
  explicit Install(const std::string& probe_object = ORVANE_EBPF_OBJ_PATH) {
    const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(dir_.dir(), readable);
    fs::copy_file(ORVANE_SENSOR_BIN, sensor());
    fs::copy_file(probe_object, probe());
    fs::permissions(sensor(), readable);
    fs::permissions(probe(), fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::others_read);
  }

  std::string sensor() const { return dir_.path("orvane-sensor"); }
  std::string probe() const { return dir_.path("orvane-ebpf.o"); }

 private:
  test::TempDir dir_;
};

// The sensor run as nobody with exactly `caps` (setpriv's list, e.g. "+bpf,+perfmon") in every
// set a child could inherit, and RLIMIT_MEMLOCK 0.
test::SensorRun as_nobody(const std::string& caps, const Install& install) {
  const std::string sets = "-all" + caps;
  return {.args = {"--ports", "8108", "--flush-interval-ms", "100"},
          .env = {{"ORVANE_EBPF_OBJ", install.probe()}},
          .prefix = {"/usr/bin/prlimit", "--memlock=0:0", "/usr/bin/setpriv",
                     std::string("--reuid=") + kNobody, std::string("--regid=") + kNobody,
                     "--init-groups", "--inh-caps=" + sets, "--ambient-caps=" + sets,
                     "--bounding-set=" + sets,
                     // A change of user drops the parent-death signal the rig sets.
                     "--pdeathsig=keep", "--"},
          .binary = install.sensor()};
}

// A line of /proc/PID/status, such as "CapEff:\t0000000000001000".
std::string status_line(int pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return line;
  }
  return "";
}

TEST(LeastPrivilege, ThreeCapabilitiesAreEnoughToStartAndDeliver) {
  ORVANE_REQUIRE_ROOT();
  Install install;
  test::SensorRig rig;
  ASSERT_TRUE(rig.start_gate());
  ASSERT_TRUE(rig.start_sensor(as_nobody(",+bpf,+net_admin,+perfmon", install)));
  const int pid = rig.sensor().pid();
  // CAP_NET_ADMIN is bit 12, CAP_PERFMON 38 and CAP_BPF 39.
  EXPECT_EQ(status_line(pid, "Uid"), "Uid:\t65534\t65534\t65534\t65534");
  for (const char* set : {"CapEff", "CapPrm", "CapBnd", "CapAmb"}) {
    EXPECT_EQ(status_line(pid, set), std::string(set) + ":\t000000c000001000");
  }

  ASSERT_TRUE(rig.send({test::udp(8108, 3, 100, 16)}));
  EXPECT_TRUE(rig.wait_until([&] { return rig.totals().sent >= 3 && rig.settled(); }, 10s));
  EXPECT_EQ(rig.totals().sent, 3u) << rig.log();
  EXPECT_EQ(rig.received().size(), 3u);
  EXPECT_EQ(rig.sensor().err(), "");
}

TEST(LeastPrivilege, EachCapabilityIsNeeded) {
  ORVANE_REQUIRE_ROOT();
  const std::string not_loaded = "Error: the probe object could not be loaded into the kernel\n\n";
  struct Case {
    const char* missing;
    const char* caps;
    const char* probe;   // empty: the sensor's own probe
    std::string report;  // the whole standard error, or its start when the verifier speaks
    const char* verifier_says = "";  // in a cause after those, when the verifier refused
  };
  for (const Case& c : {
           // Without CAP_BPF the maps and the program cannot be created at all.
           Case{"bpf", ",+net_admin,+perfmon", "",
                not_loaded + "Caused by:\n    Operation not permitted (os error 1)\n"},
           // XDP is a networking program type: loading one needs CAP_NET_ADMIN.
           Case{"net_admin", ",+bpf,+perfmon", "",
                not_loaded + "Caused by:\n    Operation not permitted (os error 1)\n"},
           // The verifier takes the probe's variable packet offsets only from a loader with
           // CAP_PERFMON...
           Case{"perfmon", ",+bpf,+net_admin", "",
                not_loaded + "Caused by:\n    0: Permission denied (os error 13)\n",
                "pointer arithmetic with it prohibited for !root\n"},
           // ...and a probe without them still needs it for the per-CPU perf events.
           Case{"perfmon", ",+bpf,+net_admin", ORVANE_FIXTURE_VALID,
                "Error: failed to open the perf buffer of CPU 0\n\nCaused by:\n    Permission "
                "denied "
                "(os error 13)\n"},
       }) {
    SCOPED_TRACE(std::string("without ") + c.missing + " " + c.probe);
    Install install(*c.probe ? c.probe : ORVANE_EBPF_OBJ_PATH);
    test::SensorRig rig;
    test::SensorRun run = as_nobody(c.caps, install);
    run.gate_url = "http://127.0.0.1:9";
    run.wait_loaded = false;
    ASSERT_TRUE(rig.start_sensor(run));
    const auto r = rig.wait_sensor_exit(10s);
    ASSERT_TRUE(r) << rig.state();
    EXPECT_EQ(r->status, 1) << r->out << r->err;
    EXPECT_NE(r->out.find("OrvaneGate Sensor ONLINE"), std::string::npos) << r->out;
    EXPECT_EQ(r->out.find("eBPF program loaded"), std::string::npos) << r->out;
    if (*c.verifier_says == '\0') {
      EXPECT_EQ(r->err, c.report);
    } else {
      EXPECT_TRUE(r->err.starts_with(c.report)) << r->err;
      EXPECT_NE(r->err.find(c.verifier_says), std::string::npos) << r->err;
    }
    EXPECT_FALSE(rig.net().xdp_attached());
  }
}

}  // namespace
}  // namespace orvane
