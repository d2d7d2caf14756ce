// The sensor as an ordinary user (nobody) holding only CAP_BPF, CAP_NET_ADMIN and CAP_PERFMON,
// with no locked memory allowed at all: it starts and delivers. Without any one of the three it
// fails cleanly at start-up (fatal error report, status 1) and leaves nothing attached.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "sensor_harness.hpp"
#include "support/kernel.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::NetnsPair;

constexpr const char* kSecret = "privilege-secret";
constexpr const char* kNobody = "65534";

// The sensor and its probe where nobody can read them, whatever the build directory's modes.
class Install {
 public:
  explicit Install(const std::string& probe_object = ORVANE_EBPF_OBJ_PATH) {
    char tmpl[] = "/tmp/orvane-priv-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::copy_file(ORVANE_SENSOR_BIN, sensor());
    fs::copy_file(probe_object, probe());
    fs::permissions(sensor(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(probe(), fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::others_read);
  }
  ~Install() { fs::remove_all(dir_); }
  Install(const Install&) = delete;
  Install& operator=(const Install&) = delete;

  std::string sensor() const { return dir_ + "/orvane-sensor"; }
  std::string probe() const { return dir_ + "/orvane-ebpf.o"; }

 private:
  std::string dir_;
};

// The sensor's command line as nobody with exactly `caps` (setpriv's list, e.g. "+bpf,+perfmon")
// in every set a child could inherit, and RLIMIT_MEMLOCK 0.
std::vector<std::string> as_nobody(const std::string& caps, const Install& install,
                                   const std::string& gate_url) {
  const std::string sets = "-all" + caps;
  return {"/usr/bin/prlimit",
          "--memlock=0:0",
          "/usr/bin/setpriv",
          std::string("--reuid=") + kNobody,
          std::string("--regid=") + kNobody,
          "--init-groups",
          "--inh-caps=" + sets,
          "--ambient-caps=" + sets,
          "--bounding-set=" + sets,
          "--",
          install.sensor(),
          "-i",
          NetnsPair::kSensorIf,
          "--gate-url",
          gate_url,
          "--hmac-secret",
          kSecret,
          "--ports",
          "8108",
          "--flush-interval-ms",
          "100"};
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
  NetnsPair net;
  ASSERT_TRUE(net.ok()) << net.error();
  const std::string record = "/tmp/orvane-priv-" + std::to_string(getpid()) + ".log";
  std::remove(record.c_str());
  Child gate(net.in_sensor({ORVANE_DEVGATE_BIN, "--listen", "127.0.0.1:0", "--hmac-secret", kSecret,
                            "--record", record, "--quiet"}),
             {});
  ASSERT_TRUE(gate.wait_for_stdout("listening on http://", 5000)) << gate.err();
  std::smatch m;
  const std::string gate_out = gate.out();
  ASSERT_TRUE(std::regex_search(gate_out, m, std::regex(R"(http://127\.0\.0\.1:\d+)")));

  Child sensor(net.in_sensor(as_nobody(",+bpf,+net_admin,+perfmon", install, m[0].str())),
               {{"ORVANE_EBPF_OBJ", install.probe()}, {"NO_COLOR", "1"}});
  ASSERT_TRUE(sensor.wait_for_stdout("eBPF program loaded on veth-s", 10000))
      << sensor.out() << sensor.err();
  // CAP_NET_ADMIN is bit 12, CAP_PERFMON 38 and CAP_BPF 39.
  EXPECT_EQ(status_line(sensor.pid(), "Uid"), "Uid:\t65534\t65534\t65534\t65534");
  for (const char* set : {"CapEff", "CapPrm", "CapBnd", "CapAmb"}) {
    EXPECT_EQ(status_line(sensor.pid(), set), std::string(set) + ":\t000000c000001000");
  }

  const auto sent =
      test::run_process(net.in_peer({"/usr/bin/python3", ORVANE_TRAFFIC_SCRIPT, "udp",
                                     NetnsPair::kSensorAddr, "8108", "3", "100", "16"}),
                        {}, 30000);
  ASSERT_EQ(sent.status, 0) << sent.err;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (test::flush_totals(sensor.out()).sent < 3 && std::chrono::steady_clock::now() < deadline) {
    sensor.wait_for_stdout("\x01", 50);
  }
  EXPECT_EQ(test::flush_totals(sensor.out()).sent, 3u) << sensor.out();
  EXPECT_EQ(test::recorded_events(record).size(), 3u);
  EXPECT_EQ(sensor.err(), "");
  std::remove(record.c_str());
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
    NetnsPair net;
    ASSERT_TRUE(net.ok()) << net.error();
    const auto r =
        test::run_process(net.in_sensor(as_nobody(c.caps, install, "http://127.0.0.1:9")),
                          {{"ORVANE_EBPF_OBJ", install.probe()}, {"NO_COLOR", "1"}});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("OrvaneGate Sensor ONLINE"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("eBPF program loaded"), std::string::npos) << r.out;
    if (*c.verifier_says == '\0') {
      EXPECT_EQ(r.err, c.report);
    } else {
      EXPECT_TRUE(r.err.starts_with(c.report)) << r.err;
      EXPECT_NE(r.err.find(c.verifier_says), std::string::npos) << r.err;
    }
    EXPECT_FALSE(net.xdp_attached());
  }
}

}  // namespace
}  // namespace orvane
