// Start-up through the real binary with broken probe objects, in a namespace of the test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "support/kernel.hpp"
#include "support/rig.hpp"
#include "support/temp_dir.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::NetnsPair;
using test::ProcessResult;

// The sensor with probe object `path`, pointed at a collector that is not there.
test::SensorRun with_probe(const std::string& path, const std::string& iface = NetnsPair::kSensorIf,
                           bool wait_loaded = false) {
  // Runs that must fail leave `wait_loaded` false, because they end before the load line is
  // printed. The tests that need a running sensor pass true. The object reaches the sensor through
  // its environment, not its arguments.
  return {.gate_url = "http://127.0.0.1:9",
          .iface = iface,
          .env = {{"ORVANE_EBPF_OBJ", path}},
          .wait_loaded = wait_loaded};
}

// Starts the sensor, which must end by itself, and returns how it ended.
std::optional<ProcessResult> run_sensor(test::SensorRig& rig, const test::SensorRun& run) {
  // An empty result stands for a sensor that could not be started, so callers assert on it before
  // they read a status or any output.
  if (!rig.start_sensor(run)) return std::nullopt;
  // The limit matters for inputs such as the FIFO: a plain open for reading would block there
  // until a writer came, and none does.
  return rig.wait_sensor_exit(10s);
}

// The kernel drops a link when its last descriptor closes; allow it a moment.
bool xdp_gone(test::SensorRig& rig) {
  // Polls instead of checking once, because the process can be reaped before the kernel has taken
  // the program off the interface.
  return test::wait_until([&] { return !rig.net().xdp_attached(); }, 2s);
}

// Each case is a full start-up that has to end with status 1, the exact report on standard error
// and an interface free of XDP. The log lines expected on standard output show how far start-up
// got before it stopped.
TEST(Loader, StartUpFailuresReportAndLeaveNoProgramBehind) {
  ORVANE_REQUIRE_ROOT();
  // Files that are no probe: one that never ends, one that would block, one that is all
  // holes, and text.
  test::TempDir dir;
  // Asserted, since without the FIFO the case would only repeat the missing-file one.
  ASSERT_EQ(mkfifo(dir.path("fifo").c_str(), 0600), 0);
  { std::ofstream(dir.path("sparse")); }
  // `truncate` does not create a file, hence the empty one made just before. The length is 2^31
  // bytes, 32 times the 64 MiB limit, yet it takes up almost no disk. The shift is done in `off_t`
  // because 2^31 does not fit a 32-bit `int`.
  ASSERT_EQ(truncate(dir.path("sparse").c_str(), off_t{1} << 31), 0);
  // The temporary stream is closed at the end of this statement, so the text is on disk before any
  // sensor starts.
  std::ofstream(dir.path("text.o")) << "not an ELF object\n";
  struct Case {
    std::string name;
    std::string object;
    std::string report;       // the whole standard error
    std::string attach_line;  // expected on standard output, empty for none
    // An empty `attach_line` checks nothing by itself; this flag adds the check that no attach
    // message was printed.
    bool attaches_nothing = false;
  };
  // The same sentence is expected for both attach modes, so `{mode}` is a placeholder. The case
  // that uses it replaces those 6 characters in a copy, with "native" for the warning and "SKB"
  // for the fatal report.
  const std::string busy =
      "cannot attach xdp_sivrel_filter to veth-s in {mode} mode (bpf_link_create): veth-s "
      "already runs orvane_xdp, and an interface takes only one XDP program";
  // The `attach_line` entries also fix the order of start-up. A wrong port map or a second program
  // of the wrong kind is reported after orvane_xdp is attached. When both programs are present,
  // the native attempt fails with error 16 as a warning, and the SKB retry fails with error 17,
  // which becomes the fatal report.
  const Case cases[] = {
      {"missing file", "/nonexistent/probe.o",
       "Error: no se pudo leer /nonexistent/probe.o\n\nCaused by:\n    No such file or directory "
       "(os error 2)\n",
       ""},
      {"empty path", "",
       "Error: no se pudo leer \n\nCaused by:\n    No such file or directory (os error 2)\n", ""},
      {"directory", "/tmp",
       "Error: no se pudo leer /tmp\n\nCaused by:\n    Is a directory (os error 21)\n", ""},
      {"character device", "/dev/zero",
       "Error: no se pudo leer /dev/zero\n\nCaused by:\n    not a regular file (character "
       "device)\n",
       ""},
      {"FIFO", dir.path("fifo"),
       "Error: no se pudo leer " + dir.path("fifo") +
           "\n\nCaused by:\n    not a regular file (FIFO)\n",
       ""},
      {"2 GiB sparse file", dir.path("sparse"),
       "Error: no se pudo leer " + dir.path("sparse") +
           "\n\nCaused by:\n    larger than the 64 MiB limit for a probe object\n",
       ""},
      {"not an ELF object", dir.path("text.o"),
       "Error: the probe object could not be parsed\n\nCaused by:\n    BPF object format invalid "
       "(libbpf error 4001)\n",
       "WARN libbpf: elf: 'orvane-probe' is not a proper ELF object\n"},
      {"no orvane_xdp", ORVANE_FIXTURE_NO_ORVANE_XDP,
       "Error: missing orvane_xdp XDP program in ELF\n", ""},
      {"orvane_xdp of another kind", ORVANE_FIXTURE_ORVANE_XDP_SOCKET,
       "Error: cast to Xdp program\n\nCaused by:\n    program orvane_xdp is of kind "
       "socket_filter, not xdp\n",
       ""},
      {"xdp_sivrel_filter of another kind", ORVANE_FIXTURE_SIVREL_TC,
       "Error: cast xdp_sivrel_filter\n\nCaused by:\n    program xdp_sivrel_filter is of kind "
       "sched_cls, not xdp\n",
       "INFO attached orvane_xdp to veth-s\n"},
      {"xdp_sivrel_filter beside orvane_xdp", ORVANE_FIXTURE_SIVREL_XDP,
       "Error: " + std::string(busy).replace(busy.find("{mode}"), 6, "SKB") +
           "\n\nCaused by:\n    File exists (os error 17)\n",
       "WARN native XDP attach failed for sivrel (" +
           std::string(busy).replace(busy.find("{mode}"), 6, "native") +
           ": Device or resource busy (os error 16)), retrying SKB mode\n"},
      {"port map with 4-byte keys", ORVANE_FIXTURE_PORTS_KEY_U32,
       "Error: cast MONITORED_PORTS map\n\nCaused by:\n    key size 4 does not match the "
       "expected 2\n",
       "INFO attached orvane_xdp to veth-s\n"},
      {"no EVENTS", ORVANE_FIXTURE_NO_EVENTS, "Error: missing EVENTS perf map\n", ""},
      {"EVENTS as a hash map", ORVANE_FIXTURE_EVENTS_HASH,
       "Error: cannot use EVENTS as an asynchronous perf event array\n\nCaused by:\n    map "
       "EVENTS is of kind hash, neither perf_event_array nor ringbuf\n",
       ""},
      {"SECURITY_EVENTS as a hash map", ORVANE_FIXTURE_SECURITY_HASH,
       "Error: map SECURITY_EVENTS is of kind hash, neither perf_event_array nor ringbuf\n", ""},
      {"EVENTS6 as a hash map", ORVANE_FIXTURE_EVENTS6_HASH,
       "Error: cannot use EVENTS6 as an asynchronous perf event array\n\nCaused by:\n    map "
       "EVENTS6 is of kind hash, neither perf_event_array nor ringbuf\n",
       ""},
      {"SECURITY_EVENTS6 as a hash map", ORVANE_FIXTURE_SECURITY6_HASH,
       "Error: cannot use SECURITY_EVENTS6 as an asynchronous perf event array\n\nCaused by:\n    "
       "map SECURITY_EVENTS6 is of kind hash, neither perf_event_array nor ringbuf\n",
       ""},
      // Two defects: the report names the array set up first, which shows the order
      // SECURITY_EVENTS, SECURITY_EVENTS6, EVENTS, EVENTS6.
      {"SECURITY_EVENTS before SECURITY_EVENTS6", ORVANE_FIXTURE_BOTH_SECURITY_HASH,
       "Error: map SECURITY_EVENTS is of kind hash, neither perf_event_array nor ringbuf\n", ""},
      {"SECURITY_EVENTS6 before EVENTS", ORVANE_FIXTURE_SECURITY6_HASH_NO_EVENTS,
       "Error: cannot use SECURITY_EVENTS6 as an asynchronous perf event array\n\nCaused by:\n    "
       "map SECURITY_EVENTS6 is of kind hash, neither perf_event_array nor ringbuf\n",
       ""},
      {"EVENTS before EVENTS6", ORVANE_FIXTURE_EVENTS6_HASH_NO_EVENTS,
       "Error: missing EVENTS perf map\n", ""},
      // The probe's own tallies are checked before anything is attached.
      {"COUNTERS as a hash map", ORVANE_FIXTURE_COUNTERS_HASH,
       "Error: cannot use COUNTERS as the probe's per-CPU counters\n\nCaused by:\n    map "
       "COUNTERS is of kind hash, not percpu_array\n",
       "", true},
  };
  // One rig serves all the cases, so each must leave the interface free for the next; the last
  // check in the loop makes sure of that.
  test::SensorRig rig;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ended = run_sensor(rig, with_probe(c.object));
    // Stops the whole test, as there is no result to inspect; the checks below let the remaining
    // cases run.
    ASSERT_TRUE(ended) << rig.state();
    const ProcessResult& r = *ended;
    EXPECT_EQ(r.status, 1);
    // Compares the complete text, so one extra line on standard error fails the case, and a
    // reworded message in the sensor has to be changed here too.
    EXPECT_EQ(r.err, c.report);
    // The banner is expected even when the object cannot be read, so it has to be printed before
    // that failure ends the run.
    EXPECT_NE(r.out.find("OrvaneGate Sensor ONLINE"), std::string::npos);
    EXPECT_EQ(r.out.find("eBPF program loaded on "), std::string::npos);
    if (!c.attach_line.empty()) {
      EXPECT_NE(r.out.find(c.attach_line), std::string::npos) << r.out;
    }
    // The trailing space makes this match the attach message of any program, not just orvane_xdp.
    if (c.attaches_nothing) {
      EXPECT_EQ(r.out.find("attached "), std::string::npos) << r.out;
    }
    EXPECT_TRUE(xdp_gone(rig));
  }
}

// The limit per source and the bans need maps the probe may lack: asked for, a probe without them
// is refused before anything is attached, in the words of the other map checks. Not asked for,
// the same probes run.
TEST(Loader, SafeguardsRefuseAProbeWithoutTheirMaps) {
  ORVANE_REQUIRE_ROOT();
  struct Case {
    std::string name;
    std::string object;
    std::vector<std::string> args;
    std::string report;
  };
  // Option and value are separate elements because they are passed as two arguments.
  const std::string rate[] = {"--source-rate", "5"};
  // Here the map exists and has the right kind but is too small: 4 slots where the two options
  // need 7.
  const std::string few_slots =
      "Error: cannot use COUNTERS as the probe's per-CPU counters\n\nCaused by:\n    4 slots, "
      "fewer than the 7 that count what --source-rate and --enforce-block hold back\n";
  // Later cases use objects that get past the earlier checks, so the reports also show the order.
  // The object that lacks BANNED_SOURCES lacks COUNTERS as well, as the limit case with the same
  // object shows, yet the bans case names BANNED_SOURCES: COUNTERS is looked at last.
  const Case cases[] = {
      {"limit without LIMITS",
       ORVANE_FIXTURE_VALID,
       {rate[0], rate[1]},
       "Error: missing LIMITS map\n"},
      {"bans without LIMITS",
       ORVANE_FIXTURE_VALID,
       {"--enforce-block"},
       "Error: missing LIMITS map\n"},
      {"LIMITS as a hash map",
       ORVANE_FIXTURE_LIMITS_HASH,
       {"--enforce-block"},
       "Error: cast LIMITS map\n\nCaused by:\n    map kind hash is not array\n"},
      {"limit without SOURCE_BUCKETS",
       ORVANE_FIXTURE_LIMITS_ONLY,
       {rate[0], rate[1]},
       "Error: missing SOURCE_BUCKETS map\n"},
      {"bans without BANNED_SOURCES",
       ORVANE_FIXTURE_LIMITS_BUCKETS,
       {"--enforce-block"},
       "Error: missing BANNED_SOURCES map\n"},
      {"limit without COUNTERS",
       ORVANE_FIXTURE_LIMITS_BUCKETS,
       {rate[0], rate[1]},
       "Error: missing COUNTERS map\n"},
      {"limit with the basic COUNTERS only",
       ORVANE_FIXTURE_LIMITS_BUCKETS_BASIC_COUNTERS,
       {rate[0], rate[1]},
       few_slots},
  };
  test::SensorRig rig;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::SensorRun run = with_probe(c.object);
    run.args = c.args;
    const auto ended = run_sensor(rig, run);
    ASSERT_TRUE(ended) << rig.state();
    EXPECT_EQ(ended->status, 1);
    EXPECT_EQ(ended->err, c.report);
    // The refusal has to come before the first attach, so no program may have touched the
    // interface even briefly.
    EXPECT_EQ(ended->out.find("attached "), std::string::npos) << ended->out;
    EXPECT_TRUE(xdp_gone(rig));
  }
  // The same objects without the options: nothing asks for those maps.
  for (const char* object : {ORVANE_FIXTURE_VALID, ORVANE_FIXTURE_LIMITS_HASH}) {
    SCOPED_TRACE(object);
    // These are the objects refused above, one for having no LIMITS and one for having it as a
    // hash map. Without the options, neither the absence nor the wrong kind may stop start-up.
    ASSERT_TRUE(rig.start_sensor(with_probe(object, NetnsPair::kSensorIf, true))) << rig.state();
    EXPECT_TRUE(rig.sensor_running());
    // The sensor does not end by itself here, and it must be gone before the next object can use
    // the same interface.
    rig.stop_sensor(SIGKILL);
  }
}

// The verifier's reason reaches the report, after the system error, as its last lines; its log
// is not dumped into the log output, while libbpf's own warnings are.
TEST(Loader, RefusedProgramReportsTheEndOfTheVerifierLog) {
  ORVANE_REQUIRE_ROOT();
  // `first_lines` is only the start of standard error, because the verifier's lines after it are
  // checked by shape rather than word for word.
  struct Case {
    const char* object;
    std::string first_lines;
    std::string attach_line;
    std::string libbpf_line;
  };
  // The second case expects orvane_xdp to be attached already, so xdp_sivrel_filter is loaded in a
  // later step and its rejection does not show up when the object is loaded.
  const Case cases[] = {
      {ORVANE_FIXTURE_ORVANE_XDP_REJECTED,
       "Error: the probe object could not be loaded into the kernel\n\nCaused by:\n    0: "
       "Permission denied (os error 13)\n",
       "", " WARN libbpf: prog 'orvane_xdp': BPF program load failed: Permission denied\n"},
      {ORVANE_FIXTURE_SIVREL_REJECTED,
       "Error: xdp_sivrel_filter could not be loaded into the kernel\n\nCaused by:\n    0: "
       "Permission denied (os error 13)\n",
       "INFO attached orvane_xdp to veth-s\n",
       " WARN libbpf: prog 'xdp_sivrel_filter': BPF program load failed: Permission denied\n"},
  };
  test::SensorRig rig;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    const auto ended = run_sensor(rig, with_probe(c.object));
    ASSERT_TRUE(ended) << rig.state();
    const ProcessResult& r = *ended;
    EXPECT_EQ(r.status, 1);
    // Must be an assertion: the `substr` below throws if the report is shorter than the expected
    // start.
    ASSERT_TRUE(r.err.starts_with(c.first_lines)) << r.err;
    // The remaining causes, "    1: verifier: ..." on: at most eight, each line bounded.
    std::istringstream rest(r.err.substr(c.first_lines.size()));
    std::vector<std::string> causes;
    for (std::string line; std::getline(rest, line);) causes.push_back(line);
    // Without this, a report with no verifier lines would pass, as the loop below would have
    // nothing to check.
    ASSERT_FALSE(causes.empty()) << r.err;
    EXPECT_LE(causes.size(), 8u) << r.err;
    // The system error is cause 0, so the verifier's lines count from 1: `causes[0]` has to begin
    // with "    1: verifier: ".
    for (std::size_t i = 0; i < causes.size(); ++i) {
      EXPECT_TRUE(causes[i].starts_with("    " + std::to_string(i + 1) + ": verifier: "))
          << causes[i];
      // The bound is 220 bytes: 7 for the indent and number ("    1: "), 10 for "verifier: ", 200
      // for the text and 3 more. The 7 holds because at most eight causes keep the number to one
      // digit.
      EXPECT_LE(causes[i].size(), 7 + 10 + 200 + 3) << causes[i];
    }
    EXPECT_NE(r.err.find("verifier: invalid access to packet"), std::string::npos) << r.err;
    if (!c.attach_line.empty()) {
      EXPECT_NE(r.out.find(c.attach_line), std::string::npos) << r.out;
    }
    EXPECT_NE(r.out.find(c.libbpf_line), std::string::npos) << r.out;
    // The same words that must be in the report must be absent from standard output, which tells
    // the verifier's log apart from libbpf's one-line warning.
    EXPECT_EQ(r.out.find("invalid access to packet"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("eBPF program loaded on "), std::string::npos);
    EXPECT_TRUE(xdp_gone(rig));
  }
}

// Uses the real probe, so that the interface name is the only thing wrong. Native mode is tried
// first and its failure is just a warning; the SKB failure ends the run.
TEST(Loader, UnknownInterfaceWarnsOnceThenFails) {
  ORVANE_REQUIRE_ROOT();
  test::SensorRig rig;
  const auto ended = run_sensor(rig, with_probe(ORVANE_EBPF_OBJ_PATH, "nope0"));
  ASSERT_TRUE(ended) << rig.state();
  const ProcessResult& r = *ended;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: cannot attach orvane_xdp in SKB mode: no interface named \"nope0\"\n\nCaused "
            "by:\n    No such device (os error 19)\n");
  EXPECT_NE(r.out.find(" WARN native XDP attach failed (cannot attach orvane_xdp in native mode: "
                       "no interface named \"nope0\": No such device (os error 19)), retrying SKB "
                       "mode\n"),
            std::string::npos)
      << r.out;
  // Start-up has to stop at orvane_xdp. Had it gone on, the log would name the second program, if
  // only to say that the ELF lacks it.
  EXPECT_EQ(r.out.find("xdp_sivrel_filter"), std::string::npos);
}

TEST(Loader, NonUtf8ProbePathFallsBackToTheDefault) {
  ORVANE_REQUIRE_ROOT();
  test::SensorRig rig;
  // The byte 0xFF never occurs in valid UTF-8. The unknown interface makes the run end even where
  // a default object is installed; otherwise the sensor could stay up and `run_sensor` would wait
  // in vain.
  const auto ended = run_sensor(rig, with_probe("/tmp/bad\xFF.o", "nope0"));
  ASSERT_TRUE(ended) << rig.state();
  const ProcessResult& r = *ended;
  EXPECT_EQ(r.status, 1);
  // The rejected path must not appear in the report, whichever way the run ends.
  EXPECT_EQ(r.err.find("bad"), std::string::npos);
  // Either the default object is missing, or it loaded and the interface stopped it.
  const bool default_missing = r.err.starts_with("Error: no se pudo leer /opt/orvane-ebpf.o\n");
  // Reaching the interface error means that an object was read and loaded first.
  const bool default_loaded = r.err.find("no interface named \"nope0\"") != std::string::npos;
  EXPECT_TRUE(default_missing || default_loaded) << r.err;
}

// The log of a start-up, up to the line that ends it, without the times.
std::vector<std::string> start_up_lines(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // Cuts through the first "Z ", the end of the time stamp, so "10:00:00Z  INFO x" becomes "
    // INFO x". A line without it is kept whole.
    const auto text = line.find("Z ");
    lines.push_back(text == std::string::npos ? line : line.substr(text + 2));
    // Breaks after the line is stored, so the load message is included and whatever the running
    // sensor logs later cannot upset the comparison.
    if (line.find("eBPF program loaded on ") != std::string::npos) break;
  }
  return lines;
}

// With or without the optional arrays (SECURITY_EVENTS, the IPv6 ones), start-up says the same.
TEST(Loader, RunningSensorAttachesAndKillLeavesNothingBehind) {
  ORVANE_REQUIRE_ROOT();
  test::SensorRig rig;
  // Filled by the first object; each later object's start-up is compared with it line by line.
  std::optional<std::vector<std::string>> first_start_up;
  for (const std::string& object :
       {std::string(ORVANE_EBPF_OBJ_PATH), std::string(ORVANE_FIXTURE_NO_SECURITY),
        std::string(ORVANE_FIXTURE_VALID), std::string(ORVANE_FIXTURE_WITH_IPV6)}) {
    SCOPED_TRACE(object);
    ASSERT_TRUE(rig.start_sensor(with_probe(object, NetnsPair::kSensorIf, true)));
    // Waits for the complete line, newline included, because the lines compared below are read up
    // to this message.
    EXPECT_TRUE(rig.wait_for_log("INFO eBPF program loaded on veth-s\n", 1s)) << rig.log();
    if (!first_start_up) first_start_up = start_up_lines(rig.log());
    EXPECT_EQ(start_up_lines(rig.log()), *first_start_up);
    EXPECT_NE(rig.log().find("INFO attached orvane_xdp to veth-s\n"), std::string::npos);
    // A missing xdp_sivrel_filter is a warning and not an error, unlike a missing orvane_xdp: the
    // sensor carries on with one program.
    EXPECT_NE(rig.log().find("WARN xdp_sivrel_filter no esta en el ELF; se continua sin el\n"),
              std::string::npos);
    EXPECT_TRUE(rig.net().xdp_attached());
    // libbpf's warnings are passed on to the log, so a good object has to load without causing
    // one.
    EXPECT_EQ(rig.log().find("libbpf"), std::string::npos) << rig.log();
    // SIGKILL cannot be caught, so the sensor gets no chance to detach anything. The program goes
    // only because the kernel closes the dead process's descriptors, which the next check waits
    // for.
    rig.stop_sensor(SIGKILL);
    EXPECT_TRUE(xdp_gone(rig));
  }
}

}  // namespace
}  // namespace orvane
