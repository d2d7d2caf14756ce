// Capture handed from one run of the sensor to the next, through the real binary in namespaces
// and a supervisor of the tests' own that keeps descriptors as systemd's store does (or pins in a
// bpffs directory): restarts under traffic that lose and repeat nothing, ten in a row whose
// figures add up to the probe's own, an upgrade to a probe with other rings, a kill -9, and the
// stop for good that leaves nothing attached.
#include <bpf/bpf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/kernel.hpp"
#include "support/rig.hpp"
#include "support/supervisor.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::field;
using test::SensorRig;
using test::udp;
using Clock = std::chrono::steady_clock;

constexpr const char* kMetrics = "127.0.0.1:19468";

// Where a run keeps capture for the next: the supervisor's store, or pins in a directory of a
// bpffs the test mounts in its own temporary directory (`ip netns exec` hides /sys/fs/bpf), gone
// with the test.
class Keeping {
 public:
  enum Kind { fdstore, pins };

  Keeping(SensorRig& rig, Kind kind)
      : rig_(rig),
        kind_(kind),
        supervisor_(rig.dir().path("notify")),
        bpffs_(rig.dir().path("bpf")),
        pin_dir_(bpffs_ + "/orvane/pins") {
    rig.also_pump([this] { supervisor_.pump(); });
    if (kind_ == pins) {
      ::mkdir(bpffs_.c_str(), 0700);
      mounted_ = ::mount("bpf", bpffs_.c_str(), "bpf", 0, nullptr) == 0;
      EXPECT_TRUE(mounted_) << "mount -t bpf: " << std::strerror(errno);
    }
  }
  ~Keeping() {
    if (mounted_) ::umount2(bpffs_.c_str(), MNT_DETACH);  // whatever is pinned goes with it
  }

  const char* name() const { return kind_ == fdstore ? "fdstore" : "pins"; }
  test::Supervisor& supervisor() { return supervisor_; }
  const std::string& pin_dir() const { return pin_dir_; }

  // Starts the collector, then the first run (start) with `args`.
  ::testing::AssertionResult first_run(std::vector<std::string> args) {
    if (auto started = rig_.start_gate(); !started) return started;
    return start(std::move(args));
  }

  // Starts a run that hands capture over, with `args` added, after the last one has ended.
  ::testing::AssertionResult start(std::vector<std::string> args, test::Env env = {}) {
    args.push_back("--hand-over");
    args.push_back(kind_ == fdstore ? "fdstore" : pin_dir_);
    for (auto& [k, v] : supervisor_.env()) env[k] = v;
    auto started = rig_.start_sensor(
        {.args = std::move(args), .env = std::move(env), .listen_fds = supervisor_.fds()});
    if (started) logs_.emplace_back();
    return started;
  }

  // Stops the run with `sig`; its whole log is kept for the ledger.
  test::ProcessResult stop(int sig = SIGTERM) {
    const test::ProcessResult end = rig_.stop_sensor(sig, 10s);
    if (!logs_.empty()) logs_.back() = end.out;
    return end;
  }

  // The logs of every run so far, the one running included.
  std::vector<std::string> logs() const {
    std::vector<std::string> all = logs_;
    if (!all.empty() && rig_.sensor_running()) all.back() = rig_.log();
    return all;
  }

  // The stop for good: the supervisor closes its store, or the pins are released.
  test::ProcessResult release() {
    if (kind_ == fdstore) {
      supervisor_.close_store();
      return {.status = 0, .out = "", .err = ""};
    }
    return test::run_process({ORVANE_SENSOR_BIN, "--release-pins", pin_dir_}, {});
  }

 private:
  SensorRig& rig_;
  Kind kind_;
  test::Supervisor supervisor_;
  std::string bpffs_;
  std::string pin_dir_;
  bool mounted_ = false;
  std::vector<std::string> logs_;
};

// Every run delivers in batches of 20 within 50 ms, four requests at a time unless told, from
// port 8108 unless told.
std::vector<std::string> run_args(std::vector<std::string> more = {},
                                  const std::string& ports = "8108",
                                  const std::string& in_flight = "4") {
  std::vector<std::string> args{"--ports",         ports,     "--batch-size",        "20",
                                "--max-in-flight", in_flight, "--flush-interval-ms", "50"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::uint64_t emitted(SensorRig& rig) { return rig.counters()[ORVANE_COUNT_PACKET_EMITTED]; }

// Every record the probe emitted has reached the collector (none is still on its way).
bool all_delivered(SensorRig& rig) { return rig.received().size() >= emitted(rig); }

std::size_t distinct(const std::vector<test::Received>& received) {
  std::set<std::string> bodies;
  for (const auto& r : received) bodies.insert(r.body);
  return bodies.size();
}

// The one line of `log` that holds `needle`; empty (and a failure) otherwise.
std::string one_line(const std::string& log, std::string_view needle) {
  const auto lines = test::lines_with(log, needle);
  EXPECT_EQ(lines.size(), 1u) << needle << "\n" << log;
  return lines.empty() ? std::string() : lines[0];
}

// The text of a quoted field of a log line.
std::string quoted(const std::string& line, const std::string& name) {
  const std::size_t at = line.find(" " + name + "=\"");
  if (at == std::string::npos) return {};
  const std::size_t from = at + name.size() + 3;
  return line.substr(from, line.find('"', from) - from);
}

// A run stopped by SIGTERM and restarted while 5,000 datagrams a second come in: the program
// never leaves the interface, the records that came meanwhile wait in the rings, and the next run
// reads them first. Nothing is lost and nothing reaches the collector twice.
TEST(HandOver, RestartAtFiveThousandPacketsASecondLosesAndRepeatsNothing) {
  ORVANE_REQUIRE_ROOT();
  for (const Keeping::Kind kind : {Keeping::fdstore, Keeping::pins}) {
    SensorRig rig;
    Keeping keeping(rig, kind);
    SCOPED_TRACE(keeping.name());
    ASSERT_TRUE(keeping.first_run(run_args()));
    // The id of the XDP program on the interface, as `ip` shows it; empty when there is none.
    const auto program_id = [&] {
      const auto r = test::run_process(
          rig.net().in_sensor({"/usr/bin/ip", "-d", "link", "show", test::NetnsPair::kSensorIf}),
          {});
      const std::size_t at = r.out.find("prog/xdp id ");
      if (at == std::string::npos) return std::string();
      const std::size_t from = at + 12;
      return r.out.substr(from, r.out.find(' ', from) - from);
    };
    const std::string first_program = program_id();
    ASSERT_FALSE(first_program.empty());

    const auto since = Clock::now();
    bool restarted = false;
    std::string stopped, attached_between;
    ASSERT_TRUE(rig.send({udp(8108, 10000, 5000)}, [&] {
      if (restarted || Clock::now() - since < 700ms) return;
      restarted = true;
      const auto end = keeping.stop();
      EXPECT_EQ(end.status, 128 + SIGTERM) << end.err;
      stopped = one_line(end.out, " INFO sensor stopped ");
      // No run: the program stays on the interface, writing into its rings.
      attached_between = program_id();
      EXPECT_TRUE(keeping.start(run_args()));
    }));
    ASSERT_TRUE(restarted);
    ASSERT_TRUE(rig.wait_until([&] { return all_delivered(rig); }, 30s)) << rig.state();

    const auto counts = rig.counters();
    EXPECT_EQ(counts[ORVANE_COUNT_PACKET_EMITTED], 10000u);
    EXPECT_EQ(counts[ORVANE_COUNT_PACKET_DROPPED], 0u);
    const auto received = rig.received();
    EXPECT_EQ(received.size(), 10000u);
    EXPECT_EQ(distinct(received), received.size());
    EXPECT_EQ(attached_between, first_program);
    EXPECT_NE(program_id(), first_program) << "the new run's program is on the link";
    // What the first run left is what the second found, and more that came meanwhile.
    const auto left = field(stopped, "left_in_rings");
    const std::string took = one_line(rig.log(), " INFO capture taken over from the run before ");
    ASSERT_TRUE(left.has_value()) << stopped;
    EXPECT_GE(field(took, "records").value_or(0), *left) << took;
    EXPECT_NE(took.find(" link=kept "), std::string::npos) << took;
    EXPECT_EQ(field(took, "maps"), 10u) << took;  // every map the list keeps, reused
    EXPECT_EQ(one_line(rig.log(), " INFO attached orvane_xdp to veth-s").empty(), false);
    EXPECT_TRUE(rig.log_lines("records lost").empty()) << rig.log();
  }
}

// Ten restarts in a row under traffic, and a burst while no run is there, on rings too small for
// it: over every run, the records the probe emitted are those the runs handled plus those left in
// the rings at the end, and the records the kernel refused are those the runs reported, exactly.
TEST(HandOver, TenRestartsInARowKeepTheLedgerAcrossRuns) {
  ORVANE_REQUIRE_ROOT();
  SensorRig rig;
  Keeping keeping(rig, Keeping::fdstore);
  const auto args = [] { return run_args({"--ring-kib", "16"}); };
  ASSERT_TRUE(keeping.first_run(args()));
  // Each restart while 400 datagrams come at 2,000 a second.
  for (int restart = 0; restart < 10; ++restart) {
    bool restarted = false;
    const auto since = Clock::now();
    const auto restart_once = [&] {
      if (restarted) return;
      restarted = true;
      EXPECT_EQ(keeping.stop().status, 128 + SIGTERM);
      EXPECT_TRUE(keeping.start(args()));
    };
    ASSERT_TRUE(rig.send({udp(8108, 400, 2000)}, [&] {
      if (Clock::now() - since >= 100ms) restart_once();
    }));
    restart_once();
  }
  ASSERT_TRUE(rig.wait_until([&] { return all_delivered(rig); }, 30s)) << rig.state();

  // Nobody reads while 1,000 datagrams come at once: the 16 KiB rings (512 records) overflow.
  ASSERT_EQ(keeping.stop().status, 128 + SIGTERM);
  const std::size_t delivered_before = rig.received().size();
  ASSERT_TRUE(rig.send({udp(8108, 1000)}));
  const auto waiting = rig.counters();
  ASSERT_GT(waiting[ORVANE_COUNT_PACKET_DROPPED], 0u);
  ASSERT_TRUE(keeping.start(args()));
  const std::string took = one_line(rig.log(), " INFO capture taken over from the run before ");
  EXPECT_EQ(field(took, "records"), waiting[ORVANE_COUNT_PACKET_EMITTED] - delivered_before);
  ASSERT_TRUE(rig.wait_until([&] { return all_delivered(rig); }, 30s)) << rig.state();
  const auto end = keeping.stop();
  ASSERT_EQ(end.status, 128 + SIGTERM);

  const auto counts = rig.counters();
  std::uint64_t handled = 0, lost = 0, lost_lines = 0;
  const auto logs = keeping.logs();
  ASSERT_EQ(logs.size(), 12u);
  for (const std::string& log : logs) {
    const test::FlushTotals totals = test::flush_totals(log);
    handled += totals.sent + totals.blocked + test::lines_with(log, " ERROR ").size();
    const std::string stopped = one_line(log, " INFO sensor stopped ");
    lost += field(stopped, "lost").value_or(0);
    EXPECT_EQ(field(stopped, "abandoned"), 0u) << stopped;
    for (const auto& line : test::lines_with(log, " WARN records lost in the kernel rings ")) {
      lost_lines += field(line, "packet").value_or(0) + field(line, "security").value_or(0);
    }
  }
  const auto left = field(one_line(logs.back(), " INFO sensor stopped "), "left_in_rings");
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(counts[ORVANE_COUNT_PACKET_EMITTED] + counts[ORVANE_COUNT_SECURITY_EMITTED],
            handled + *left);
  EXPECT_EQ(counts[ORVANE_COUNT_PACKET_DROPPED] + counts[ORVANE_COUNT_SECURITY_DROPPED], lost);
  EXPECT_EQ(lost_lines, lost);
  const auto received = rig.received();
  EXPECT_EQ(received.size(), counts[ORVANE_COUNT_PACKET_EMITTED]);
  EXPECT_EQ(distinct(received), received.size());
  RecordProperty("emitted", std::to_string(counts[ORVANE_COUNT_PACKET_EMITTED]));
  RecordProperty("refused", std::to_string(lost));
}

// An upgrade to a probe whose rings are of another size, with other settings: the new probe gets
// rings of its own and goes on the link at once, the old rings are read to the end, the tallies
// and the ports are kept, and a port no longer listed is no longer reported.
TEST(HandOver, UpgradeToAProbeWithOtherRingsReadsTheOldOnesToTheEnd) {
  ORVANE_REQUIRE_ROOT();
  SensorRig rig;
  Keeping keeping(rig, Keeping::fdstore);
  ASSERT_TRUE(keeping.first_run(run_args({}, "8108,8109")));
  ASSERT_TRUE(rig.send({udp(8108, 200, 2000), udp(8109, 200, 2000)}));
  ASSERT_TRUE(rig.wait_until([&] { return rig.received().size() == 400; }, 20s)) << rig.state();
  ASSERT_EQ(keeping.stop().status, 128 + SIGTERM);
  ASSERT_TRUE(rig.send({udp(8108, 300, 3000)}));  // into the old rings: nobody reads

  ASSERT_TRUE(keeping.start(run_args(), {{"ORVANE_EBPF_OBJ", ORVANE_FIXTURE_SMALL_RINGS_PROBE}}));
  const std::string took = one_line(rig.log(), " INFO capture taken over from the run before ");
  EXPECT_NE(took.find(" link=kept "), std::string::npos) << took;
  EXPECT_EQ(quoted(took, "replaced"), "EVENTS,SECURITY_EVENTS,EVENTS6,SECURITY_EVENTS6") << took;
  EXPECT_EQ(field(took, "records"), 300u) << took;
  ASSERT_TRUE(rig.wait_until([&] { return rig.received().size() == 700; }, 20s)) << rig.state();

  // 8109 is no longer listed: the kept port map forgot it.
  ASSERT_TRUE(rig.send({udp(8109, 100, 2000), udp(8108, 100, 2000)}));
  ASSERT_TRUE(rig.wait_until([&] { return rig.received().size() == 800; }, 20s)) << rig.state();
  rig.pump(300ms);
  const auto received = rig.received();
  EXPECT_EQ(received.size(), 800u);
  EXPECT_EQ(distinct(received), 800u);
  EXPECT_EQ(emitted(rig), 800u) << "the tallies were kept";
  // The store now keeps the new probe's rings.
  bpf_map_info info{};
  std::uint32_t length = sizeof info;
  ASSERT_EQ(bpf_obj_get_info_by_fd(keeping.supervisor().fd("EVENTS"), &info, &length), 0);
  EXPECT_EQ(info.max_entries, 1024u * 1024u);
}

// kill -9 while the collector holds every answer: the run dies with what it had read and not
// delivered (its channel, its batch, its request, its readers' buffers); every record it had not
// read reaches the collector through the next run, which says the run before ended unseen.
TEST(HandOver, KillNineLosesOnlyWhatTheDeadRunHadRead) {
  ORVANE_REQUIRE_ROOT();
  SensorRig rig;
  Keeping keeping(rig, Keeping::fdstore);
  ASSERT_TRUE(keeping.first_run(run_args({"--metrics-listen", kMetrics}, "8108", "1")));
  ASSERT_EQ(::kill(rig.gate().pid(), SIGSTOP), 0);
  ASSERT_TRUE(rig.send({udp(8108, 3000, 3000)}));
  ASSERT_EQ(emitted(rig), 3000u);
  // The readers have filled the channel and wait on it: what the run read stays still.
  std::optional<std::uint64_t> read, again;
  const auto records_read = [&] {
    return rig.metric(kMetrics, "orvane_records_read_total{kind=\"packet\"}");
  };
  ASSERT_TRUE(rig.wait_until(
      [&] {
        read = again;
        again = records_read();
        return read && again && *read == *again && *read >= 1000;
      },
      10s));
  ASSERT_EQ(keeping.stop(SIGKILL).status, 128 + SIGKILL);
  ASSERT_EQ(::kill(rig.gate().pid(), SIGCONT), 0);

  ASSERT_TRUE(keeping.start(run_args()));
  EXPECT_EQ(rig.log_lines(" WARN the run before ended without a stop").size(), 1u) << rig.log();
  const std::string took = one_line(rig.log(), " INFO capture taken over from the run before ");
  EXPECT_EQ(field(took, "records"), 3000u - *read) << took;
  // This run delivers every record it took over.
  ASSERT_TRUE(rig.wait_until([&] { return rig.handled() == 3000u - *read; }, 30s)) << rig.state();
  rig.pump(300ms);
  const auto received = rig.received();
  EXPECT_EQ(distinct(received), received.size());
  const std::uint64_t lost = 3000u - received.size();
  // At most the channel (1,000), a batch, the request in flight and each ring reader's ten.
  EXPECT_LE(lost, *read);
  EXPECT_LE(lost, 1000u + 20u + 1u + 4u * 10u);
  RecordProperty("read_by_the_dead_run", std::to_string(*read));
  RecordProperty("lost", std::to_string(lost));
}

// The last stop for good leaves no program on the interface: the supervisor closes its store, or
// `orvane-sensor --release-pins` lets go of the pins (and the directory).
TEST(HandOver, StopForGoodLeavesNothingAttached) {
  ORVANE_REQUIRE_ROOT();
  for (const Keeping::Kind kind : {Keeping::fdstore, Keeping::pins}) {
    SensorRig rig;
    Keeping keeping(rig, kind);
    SCOPED_TRACE(keeping.name());
    ASSERT_TRUE(keeping.first_run(run_args()));
    ASSERT_EQ(keeping.stop().status, 128 + SIGTERM);
    EXPECT_TRUE(rig.net().xdp_attached()) << "kept for the next run";
    const auto released = keeping.release();
    EXPECT_EQ(released.status, 0) << released.err;
    EXPECT_TRUE(test::wait_until([&] { return !rig.net().xdp_attached(); }, 5s));
    if (kind == Keeping::pins) {
      EXPECT_EQ(released.out.rfind("released from " + keeping.pin_dir() + ": ", 0), 0u)
          << released.out;
      EXPECT_NE(released.out.find(" link"), std::string::npos) << released.out;
      struct stat st {};
      EXPECT_NE(::stat(keeping.pin_dir().c_str(), &st), 0) << "the directory is gone";
    }
  }
}

// A probe with perf event arrays cannot hand its records over: said once, and the run behaves as
// one without a hand-over. Taking over from a run with ring buffers, it reads their rings to the
// end, puts its program on the link kept, keeps nothing, and its stop takes the program off.
TEST(HandOver, PerfEventArrayProbeReadsWhatWasKeptThenBehavesAsOff) {
  ORVANE_REQUIRE_ROOT();
  SensorRig rig;
  Keeping keeping(rig, Keeping::fdstore);
  ASSERT_TRUE(keeping.first_run(run_args()));
  ASSERT_EQ(keeping.stop().status, 128 + SIGTERM);
  ASSERT_TRUE(rig.send({udp(8108, 100, 2000)}));

  ASSERT_TRUE(keeping.start(run_args(), {{"ORVANE_EBPF_OBJ", ORVANE_FIXTURE_PERF_PROBE}}));
  EXPECT_EQ(rig.log_lines(" WARN records cannot be handed over with this probe").size(), 1u)
      << rig.log();
  const std::string took = one_line(rig.log(), " INFO capture taken over from the run before ");
  EXPECT_EQ(field(took, "records"), 100u) << took;
  ASSERT_TRUE(rig.send({udp(8108, 100, 2000)}));
  ASSERT_TRUE(rig.wait_until([&] { return rig.received().size() == 200; }, 20s)) << rig.state();
  EXPECT_TRUE(rig.wait_until([&] { return keeping.supervisor().names().empty(); }, 5s))
      << "still kept";
  const auto end = keeping.stop();
  EXPECT_EQ(end.status, 128 + SIGTERM);
  EXPECT_EQ(one_line(end.out, " INFO sensor stopped ").find("left_in_rings"), std::string::npos);
  EXPECT_FALSE(rig.net().xdp_attached());
  EXPECT_EQ(distinct(rig.received()), 200u);
}

}  // namespace
}  // namespace orvane
