// The metrics exposition from known counter values, checked line by line and by promtool; the
// server's routes and its refusals to start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.hpp"
#include "metrics/exposition.hpp"
#include "metrics/server.hpp"
#include "support/loopback.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orvane::metrics {
namespace {

using namespace std::chrono_literals;
using forward::RequestOutcome;
using Clock = std::chrono::steady_clock;

// Counters with values that tell every series apart.
struct Fakes {
  capture::RingTallies capture;
  forward::ForwardStats forward;

  Fakes() {
    capture.packet.read = 12;
    capture.packet.lost = 3;
    capture.security.read = 7;
    capture.security.lost = 1;
    capture.packet.undecodable = 2;
    capture.security.undecodable = 1;
    forward.in_flight = 4;
    forward.window = 8;
    forward.held = 3;
    forward.hold_dropped = 2;
    forward.record(RequestOutcome::Sent, 500us);      // first bucket
    forward.record(RequestOutcome::Sent, 1ms);        // on a bound: counted in it
    forward.record(RequestOutcome::Sent, 3ms);        // 0.005
    forward.record(RequestOutcome::Blocked, 3ms);     // 0.005
    forward.record(RequestOutcome::Unreachable, 2s);  // 5
    forward.record(RequestOutcome::Unreachable, 7s);  // over the last bound
    // After the records, which count their outcomes too.
    for (std::size_t i = 0; i < forward::kRequestOutcomes; ++i) forward.requests[i] = 100 + i;
  }

  // The probe's tallies, when the fake probe keeps them.
  std::optional<capture::ProbeCounts> probe;

  Sources sources() {
    Sources s{capture, forward, [] { return std::size_t{42}; }, [] { return std::uint64_t{9}; },
              [this] { return probe; }, [] { return std::uint64_t{11}; },
              [] { return std::uint64_t{5}; },
              // Names may hold what a label value must escape.
              R"(eth"0\)", 3};
    // The interface gone after it came back twice.
    s.capture_attached = [] { return false; };
    s.capture_reattached = [] { return std::uint64_t{2}; };
    return s;
  }
};

std::string exposition(Fakes& fakes, const std::optional<ProcessStats>& process) {
  std::string out;
  write_exposition(out, fakes.sources(), process);
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
    lines.push_back(text.substr(from, end - from));
  }
  return lines;
}

bool has_line(const std::string& text, const std::string& line) {
  const auto lines = lines_of(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(Exposition, EverySeriesWithItsValueLabelsAndHeaders) {
  Fakes fakes;
  const ProcessStats process{1.5, 4096, 8192, 6, 1024, 1797253509.25};
  const std::string text = exposition(fakes, process);
  const std::vector<std::string> expected{
      R"(orvane_build_info{version=")" ORVANE_TEST_VERSION R"("} 1)",
      R"(orvane_sensor_info{iface="eth\"0\\",version=")" ORVANE_TEST_VERSION R"("} 1)",
      "orvane_monitored_ports 3",
      "orvane_capture_attached 0",
      "orvane_capture_reattached_total 2",
      "orvane_notify_dropped_total 5",
      R"(orvane_records_read_total{kind="packet"} 12)",
      R"(orvane_records_read_total{kind="security"} 7)",
      R"(orvane_records_lost_total{kind="packet"} 3)",
      R"(orvane_records_lost_total{kind="security"} 1)",
      R"(orvane_records_undecodable_total{kind="packet"} 2)",
      R"(orvane_records_undecodable_total{kind="security"} 1)",
      "orvane_events_abandoned_total 11",
      // 100 + i in the order of RequestOutcome: the labels follow the enum.
      R"(orvane_requests_total{outcome="sent"} 100)",
      R"(orvane_requests_total{outcome="blocked"} 101)",
      R"(orvane_requests_total{outcome="rejected"} 102)",
      R"(orvane_requests_total{outcome="not_found"} 103)",
      R"(orvane_requests_total{outcome="http_error"} 104)",
      R"(orvane_requests_total{outcome="unreachable"} 105)",
      R"(orvane_requests_total{outcome="unreadable"} 106)",
      "orvane_requests_in_flight 4",
      "orvane_requests_window 8",
      "orvane_events_held 3",
      "orvane_events_hold_dropped_total 2",
      // Cumulative buckets.
      R"(orvane_request_duration_seconds_bucket{le="0.001"} 2)",
      R"(orvane_request_duration_seconds_bucket{le="0.0025"} 2)",
      R"(orvane_request_duration_seconds_bucket{le="0.005"} 4)",
      R"(orvane_request_duration_seconds_bucket{le="1"} 4)",
      R"(orvane_request_duration_seconds_bucket{le="5"} 5)",
      R"(orvane_request_duration_seconds_bucket{le="+Inf"} 6)",
      "orvane_request_duration_seconds_sum 9.0075",
      "orvane_request_duration_seconds_count 6",
      "orvane_channel_events 42",
      "orvane_log_lines_dropped_total 9",
      "process_cpu_seconds_total 1.5",
      "process_resident_memory_bytes 4096",
      "process_virtual_memory_bytes 8192",
      "process_open_fds 6",
      "process_max_fds 1024",
      "process_start_time_seconds 1797253509.25",
  };
  for (const auto& line : expected) EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;

  struct Family {
    std::string name;
    std::string type;
  };
  const std::vector<Family> families{{"orvane_build_info", "gauge"},
                                     {"orvane_sensor_info", "gauge"},
                                     {"orvane_monitored_ports", "gauge"},
                                     {"orvane_capture_attached", "gauge"},
                                     {"orvane_capture_reattached_total", "counter"},
                                     {"orvane_notify_dropped_total", "counter"},
                                     {"orvane_records_read_total", "counter"},
                                     {"orvane_records_lost_total", "counter"},
                                     {"orvane_records_undecodable_total", "counter"},
                                     {"orvane_events_abandoned_total", "counter"},
                                     {"orvane_requests_total", "counter"},
                                     {"orvane_requests_in_flight", "gauge"},
                                     {"orvane_requests_window", "gauge"},
                                     {"orvane_events_held", "gauge"},
                                     {"orvane_events_hold_dropped_total", "counter"},
                                     {"orvane_request_duration_seconds", "histogram"},
                                     {"orvane_channel_events", "gauge"},
                                     {"orvane_log_lines_dropped_total", "counter"},
                                     {"process_cpu_seconds_total", "counter"},
                                     {"process_resident_memory_bytes", "gauge"},
                                     {"process_virtual_memory_bytes", "gauge"},
                                     {"process_open_fds", "gauge"},
                                     {"process_max_fds", "gauge"},
                                     {"process_start_time_seconds", "gauge"}};
  for (const auto& f : families) {
    EXPECT_TRUE(has_line(text, "# TYPE " + f.name + " " + f.type)) << f.name;
    EXPECT_NE(text.find("# HELP " + f.name + " "), std::string::npos) << f.name;
  }
  // Twelve bucket lines: the eleven bounds and +Inf.
  std::size_t buckets = 0;
  for (const auto& line : lines_of(text))
    buckets += line.starts_with("orvane_request_duration_seconds_bucket");
  EXPECT_EQ(buckets, forward::ForwardStats::kBucketBounds.size() + 1);
}

// A probe that keeps its own tallies is the truth for what was emitted and refused: the kernel's
// notices, which miss the last losses of a flood, give way to them.
TEST(Exposition, ProbeTalliesGiveEmittedAndLost) {
  Fakes fakes;
  std::string text = exposition(fakes, std::nullopt);
  EXPECT_EQ(text.find("orvane_records_emitted_total"), std::string::npos) << text;

  fakes.probe = capture::ProbeCounts{.packet = {.emitted = 40, .refused = 5},
                                     .security = {.emitted = 30, .refused = 4}};
  text = exposition(fakes, std::nullopt);
  for (const std::string line : {
           "# TYPE orvane_records_emitted_total counter",
           R"(orvane_records_emitted_total{kind="packet"} 40)",
           R"(orvane_records_emitted_total{kind="security"} 30)",
           R"(orvane_records_lost_total{kind="packet"} 5)",
           R"(orvane_records_lost_total{kind="security"} 4)",
           R"(orvane_records_read_total{kind="packet"} 12)",
       }) {
    EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
  }
}

// The README's list of metrics, which the manual page is made from, names every metric the
// sensor serves with its type, once, and nothing else, in one table (a blank line would cut it
// in two).
TEST(Exposition, ReadmeListsEveryMetric) {
  std::ifstream readme(ORVANE_README);
  ASSERT_TRUE(readme);
  std::map<std::string, std::string> listed;
  std::size_t rows = 0;
  std::vector<std::string> not_rows;
  bool inside = false;
  for (std::string line; std::getline(readme, line);) {
    if (line == "<!-- metrics -->") {
      inside = true;
      continue;
    }
    if (line == "<!-- /metrics -->") inside = false;
    if (!inside) continue;
    if (!line.starts_with("|")) not_rows.push_back(line);
    if (!line.starts_with("| `")) continue;
    ++rows;
    const std::size_t end = line.find('`', 3);
    const std::string name = line.substr(3, line.find_first_of("{`", 3) - 3);
    const std::size_t type_at = line.find("| ", end) + 2;
    listed[name] = line.substr(type_at, line.find(' ', type_at) - type_at);
  }
  Fakes fakes;
  fakes.probe = capture::ProbeCounts{};
  // Every option that adds series on, so that every metric is served.
  Sources sources = fakes.sources();
  sources.source_limit = true;
  sources.total_budget = true;
  sources.limit_counts = [] { return capture::ProbeLimitCounts{}; };
  const capture::BanTallies bans;
  sources.bans = &bans;
  sources.bans_active = [] { return std::optional<std::uint64_t>(0); };
  std::string all;
  write_exposition(all, sources, ProcessStats{});
  std::map<std::string, std::string> served;
  std::istringstream text(all);
  for (std::string line; std::getline(text, line);) {
    if (!line.starts_with("# TYPE ")) continue;
    const std::size_t sp = line.find(' ', 7);
    served[line.substr(7, sp - 7)] = line.substr(sp + 1);
  }
  EXPECT_EQ(listed, served);
  EXPECT_EQ(rows, listed.size()) << "a metric is listed twice";
  EXPECT_EQ(not_rows, std::vector<std::string>{}) << "the table is cut by other lines";
}

// Whether `promtool check metrics` takes the exposition: promtool reads it as Prometheus would
// and lints it (names, HELP, TYPE, suffixes).
::testing::AssertionResult promtool_accepts(const std::string& text) {
  const test::TempDir dir;
  const std::string path = dir.path("metrics.prom");
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return ::testing::AssertionFailure() << "cannot write " << path;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  const auto r = test::run_process({"/bin/sh", "-c", "promtool check metrics < " + path}, {});
  if (r.status != 0) {
    return ::testing::AssertionFailure() << "promtool exited " << r.status << "\n"
                                         << r.out << r.err << text;
  }
  return ::testing::AssertionSuccess();
}

TEST(Exposition, PromtoolAcceptsIt) {
  Fakes fakes;
  fakes.probe = capture::ProbeCounts{.packet = {.emitted = 40, .refused = 5}, .security = {}};
  const auto process = read_process_stats();
  ASSERT_TRUE(process);
  const std::string text = exposition(fakes, process);
  EXPECT_TRUE(promtool_accepts(text));
}

// The limit per source and the bans show their series only when they are on, from the probe's
// tallies; promtool takes them.
TEST(Exposition, SafeguardSeriesOnlyWhenTheyAreOn) {
  Fakes fakes;
  std::string text = exposition(fakes, std::nullopt);
  for (const char* name :
       {"orvane_records_suppressed_total", "orvane_bans_total", "orvane_bans_refused_total",
        "orvane_bans_active", "orvane_banned_packets_dropped_total"}) {
    EXPECT_EQ(text.find(name), std::string::npos) << name;
  }
  Sources sources = fakes.sources();
  sources.source_limit = true;
  sources.limit_counts = [] { return capture::ProbeLimitCounts{7, 3, 900, 40, 2}; };
  text.clear();
  write_exposition(text, sources, std::nullopt);
  EXPECT_FALSE(has_line(text, R"(orvane_records_suppressed_total{kind="packet",limit="total"} 40)"))
      << "the total budget's series without the budget";

  capture::BanTallies bans;
  bans.made = 2;
  bans.refused[static_cast<std::size_t>(capture::BanRefusal::table_full)] = 5;
  bans.refused[static_cast<std::size_t>(capture::BanRefusal::gateway)] = 1;
  sources.total_budget = true;
  sources.bans = &bans;
  sources.bans_active = [] { return std::optional<std::uint64_t>(2); };
  text.clear();
  write_exposition(text, sources, std::nullopt);
  for (const std::string line : {
           "# TYPE orvane_records_suppressed_total counter",
           R"(orvane_records_suppressed_total{kind="packet",limit="source"} 7)",
           R"(orvane_records_suppressed_total{kind="security",limit="source"} 3)",
           R"(orvane_records_suppressed_total{kind="packet",limit="total"} 40)",
           R"(orvane_records_suppressed_total{kind="security",limit="total"} 2)",
           "orvane_bans_total 2",
           R"(orvane_bans_refused_total{reason="table full"} 5)",
           R"(orvane_bans_refused_total{reason="gateway"} 1)",
           R"(orvane_bans_refused_total{reason="name server"} 0)",
           "# TYPE orvane_bans_active gauge",
           "orvane_bans_active 2",
           "orvane_banned_packets_dropped_total 900",
       }) {
    EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
  }
  EXPECT_TRUE(promtool_accepts(text));
}

// Open descriptors counted the slow way: every number up to the limit, asked whether it is open.
std::uint64_t count_open_descriptors() {
  std::uint64_t n = 0;
  for (int fd = 0; fd < static_cast<int>(sysconf(_SC_OPEN_MAX)); ++fd)
    n += fcntl(fd, F_GETFD) != -1;
  return n;
}

TEST(Exposition, ProcessFiguresComeFromThisProcess) {
  const auto p = read_process_stats();
  ASSERT_TRUE(p);
  EXPECT_GT(p->resident_bytes, 0u);
  EXPECT_GE(p->virtual_bytes, p->resident_bytes);
  // Exact: neither the descriptor that lists them nor one too few. Five more, five more counted.
  EXPECT_EQ(p->open_fds, count_open_descriptors());
  std::vector<UniqueFd> more;
  for (int i = 0; i < 5; ++i) more.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const auto with_more = read_process_stats();
  ASSERT_TRUE(with_more);
  EXPECT_EQ(with_more->open_fds, p->open_fds + 5);
  EXPECT_GE(p->max_fds, p->open_fds);
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(p->start_time_seconds, now + 1);
  EXPECT_GT(p->start_time_seconds, now - 3600);
  EXPECT_GE(p->cpu_seconds, 0);
}

TEST(Server, ServesMetricsOnlyAtItsPathOnIpv4AndIpv6) {
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    Fakes fakes;
    const Health health;
    auto server = Server::start(host + ":0", fakes.sources(), health);
    ASSERT_TRUE(server) << server.error().chain().back();
    httplib::Client client(host == "[::1]" ? "::1" : host, server->port());
    const auto res = client.Get("/metrics");
    ASSERT_TRUE(res) << host;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_TRUE(has_line(res->body, "orvane_channel_events 42")) << res->body;
    EXPECT_TRUE(
        has_line(res->body, "process_max_fds " + std::to_string(read_process_stats()->max_fds)));
    for (const char* other : {"/", "/metrics/", "/metricsx", "/favicon.ico"}) {
      const auto miss = client.Get(other);
      ASSERT_TRUE(miss) << other;
      EXPECT_EQ(miss->status, 404) << other;
    }
  }
}

// Values are read at every scrape, not copied at start.
TEST(Server, ScrapeReadsTheCurrentValues) {
  Fakes fakes;
  const Health health;
  auto server = Server::start("127.0.0.1:0", fakes.sources(), health);
  ASSERT_TRUE(server);
  httplib::Client client("127.0.0.1", server->port());
  fakes.capture.packet.read = 5000;
  fakes.forward.record(RequestOutcome::NotFound, 20ms);
  const auto res = client.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_TRUE(has_line(res->body, R"(orvane_records_read_total{kind="packet"} 5000)"));
  EXPECT_TRUE(has_line(res->body, R"(orvane_requests_total{outcome="not_found"} 104)"));
  EXPECT_TRUE(has_line(res->body, "orvane_request_duration_seconds_count 7"));
}

TEST(Server, RefusesToStartWithTheCause) {
  Fakes fakes;
  const Health health;
  auto taken = Server::start("127.0.0.1:0", fakes.sources(), health);
  ASSERT_TRUE(taken);
  const std::string in_use = "127.0.0.1:" + std::to_string(taken->port());
  struct Case {
    std::string listen;
    std::string cause;
  };
  const Case cases[] = {
      {"127.0.0.1", "expected ADDR:PORT"},
      {"127.0.0.1:", "the port must be a number from 0 to 65535"},
      {"127.0.0.1:65536", "the port must be a number from 0 to 65535"},
      {"127.0.0.1:94x", "the port must be a number from 0 to 65535"},
      {":9464", "the address is missing"},
      {"::1:9464", "an IPv6 address goes between brackets"},
      {"[::1]9464", "expected [IPV6]:PORT"},
      {"nohost.invalid:9464", "unknown address nohost.invalid"},
      {in_use, "Address already in use"},
      // An address of the benchmarking range that no interface of this namespace holds.
      {"198.18.255.254:9464", "Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    auto server = Server::start(c.listen, fakes.sources(), health);
    ASSERT_FALSE(server) << c.listen;
    const auto& chain = server.error().chain();
    EXPECT_EQ(chain.front(), "cannot serve metrics on " + c.listen);
    ASSERT_EQ(chain.size(), 2u) << c.listen;
    EXPECT_NE(chain[1].find(c.cause), std::string::npos) << c.listen << ": " << chain[1];
  }
}

// The health endpoints, the other methods and the query string, in one table.
TEST(Server, HealthReadinessAndMethods) {
  Fakes fakes;
  Health health;
  auto server = Server::start("127.0.0.1:0", fakes.sources(), health);
  ASSERT_TRUE(server);
  httplib::Client client("127.0.0.1", server->port());
  struct Case {
    std::string what;
    std::function<void()> set;
    std::string method;
    std::string path;
    int status;
    std::string body;  // the whole body, when given
  };
  const auto beat_ago = [&](std::chrono::milliseconds d) {
    return [&health, d] { health.beat(Clock::now() - d); };
  };
  const auto ready = [&](bool r) { return [&health, r] { health.set_ready(r); }; };
  // When the case runs, give or take `d`.
  const auto stamp = [](Clock::duration d) {
    return (Clock::now() + d).time_since_epoch().count();
  };
  const auto answered_at = [&](Clock::duration d) {
    return [&fakes, d, stamp] { fakes.forward.last_answer_ns = stamp(d); };
  };
  const auto unreachable_at = [&](Clock::duration d) {
    return [&fakes, d, stamp] { fakes.forward.last_unreachable_ns = stamp(d); };
  };
  const Case cases[] = {
      {"a fresh beat", beat_ago(0ms), "GET", "/healthz", 200, "ok\n"},
      {"a beat 2.5 s ago", beat_ago(2500ms), "GET", "/healthz", 200, "ok\n"},
      {"no beat for 3 s", beat_ago(3100ms), "GET", "/healthz", 503,
       "the main loop has not turned for 3 s\n"},
      {"no beat for a minute", beat_ago(60s), "HEAD", "/healthz", 503, ""},
      {"before capture runs", ready(false), "GET", "/readyz", 503, "not ready\n"},
      {"once capture runs", ready(true), "GET", "/readyz", 200, "ready\n"},
      {"a query string", ready(true), "GET", "/readyz?verbose=1", 200, "ready\n"},
      {"during a stop", ready(false), "GET", "/readyz", 503, "not ready\n"},
      {"with a note",
       [&health] {
         health.set_ready(true);
         health.set_note("collector check at start-up failed: x");
       },
       "GET", "/readyz", 200, "ready\ncollector check at start-up failed: x\n"},
      // What the start-up check found is history once the collector has answered since.
      {"answered since the note", answered_at(0ms), "GET", "/readyz", 200,
       "ready\ncollector answers now; collector check at start-up failed: x\n"},
      {"unreachable again since", unreachable_at(1ms), "GET", "/readyz", 200,
       "ready\ncollector unreachable again; collector check at start-up failed: x\n"},
      {"answered before the note",
       [&] {
         health.set_note("collector check at start-up failed: y");
         answered_at(-1h)();
         unreachable_at(-1h)();
       },
       "GET", "/readyz", 200, "ready\ncollector check at start-up failed: y\n"},
      {"not ready, stuck: metrics still", beat_ago(60s), "GET", "/metrics", 200, ""},
      {"head", ready(true), "HEAD", "/metrics", 200, ""},
      {"post", ready(true), "POST", "/metrics", 405, "method not allowed\n"},
      {"delete", ready(true), "DELETE", "/healthz", 405, "method not allowed\n"},
      {"unknown path", ready(true), "GET", "/health", 404, "not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.set();
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    const auto res = client.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    if (!c.body.empty() || c.method == "HEAD") {
      EXPECT_EQ(res->body, c.body);
    }
    if (c.path == "/metrics" && c.method == "GET") {
      EXPECT_TRUE(has_line(res->body, "orvane_channel_events 42"));
    }
    if (c.status == 405) {
      EXPECT_EQ(res->get_header_value("Allow"), "GET, HEAD");
    }
  }
}

// A connection of our own to 127.0.0.1:`port`.
UniqueFd connect_to(std::uint16_t port) {
  UniqueFd fd = test::connect_loopback(port);
  EXPECT_TRUE(fd);
  return fd;
}

// Waits up to `timeout` for the server to close `fd` (true), reading and dropping what comes.
bool closed_within(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

// A client that takes its time to read a long answer is being answered: when the server is full,
// the oldest client still waiting for its request head makes room, never that one.
TEST(Server, MakingRoomNeverCutsAnAnswerShort) {
  Fakes fakes;
  const Health health;
  metrics::Sources sources = fakes.sources();
  sources.iface = std::string(16 << 20, 'e');  // an answer far beyond what sockets buffer
  // Time enough to write it on any machine: the point is whom making room closes.
  auto server = Server::start("127.0.0.1:0", std::move(sources), health, 120s);
  ASSERT_TRUE(server);
  const UniqueFd reader = connect_to(server->port());
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(reader.get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // The limits below are only for a server that never answers: a slow machine (or a sanitizer)
  // takes seconds to write 16 MiB of exposition, and nothing here waits longer than it must.
  pollfd p{reader.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1) << "no answer begins";
  // Full: the reader and 63 silent clients; the 65th makes room.
  std::vector<UniqueFd> silent;
  for (std::size_t i = 0; i < Server::kMaxConnections; ++i)
    silent.push_back(connect_to(server->port()));
  EXPECT_TRUE(closed_within(silent.front().get(), 10s)) << "the oldest silent one stayed";
  // Read until the whole answer is in, the server closes, or it stops sending.
  std::string got;
  std::vector<char> buf(1 << 16);
  std::optional<std::size_t> whole;  // the head's and the body's length, once the head is in
  while (!whole || got.size() < *whole) {
    pollfd q{reader.get(), POLLIN, 0};
    if (poll(&q, 1, 10000) != 1) break;
    const ssize_t n = recv(reader.get(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got.append(buf.data(), static_cast<std::size_t>(n));
    const auto head_end = got.find("\r\n\r\n");
    const auto length_at = got.find("Content-Length: ");
    if (!whole && head_end != std::string::npos && length_at != std::string::npos) {
      whole = head_end + 4 + std::stoull(got.substr(length_at + 16));
    }
  }
  ASSERT_TRUE(whole) << "no head with a Content-Length came";
  EXPECT_EQ(got.size(), *whole) << "the answer was cut short";
}

// Clients that connect and stay silent, or send a byte now and then, are closed once their
// request head is late, whether they started at once or long ago.
TEST(Server, LateRequestHeadsAreClosed) {
  Fakes fakes;
  const Health health;
  auto server = Server::start("127.0.0.1:0", fakes.sources(), health);
  ASSERT_TRUE(server);
  const UniqueFd silent = connect_to(server->port());
  const UniqueFd dribbler = connect_to(server->port());
  const auto started = Clock::now();
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  bool closed = false;
  for (std::size_t i = 0; i < request.size() - 1 && !closed; ++i) {
    (void)send(dribbler.get(), &request[i], 1, MSG_NOSIGNAL);
    closed = closed_within(dribbler.get(), 100ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(closed_within(silent.get(), 1s));
  const auto took = Clock::now() - started;
  EXPECT_GE(took, Server::kHeadTimeout - 20ms);
  EXPECT_LT(took, Server::kHeadTimeout + 1s);
}

// A client that streams a request head without end gets 431 once it passes the bound, and the
// connection ends: what it sends never piles up in the sensor.
TEST(Server, EndlessRequestHeadIsRefused) {
  Fakes fakes;
  const Health health;
  auto server = Server::start("127.0.0.1:0", fakes.sources(), health);
  ASSERT_TRUE(server);
  const UniqueFd client = connect_to(server->port());
  const std::string header = "X-Filler: " + std::string(1000, 'a') + "\r\n";
  std::string request = "GET /metrics HTTP/1.1\r\n";
  while (request.size() < 4 * Server::kMaxRequest) request += header;
  (void)send(client.get(), request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  const auto deadline = Clock::now() + Server::kHeadTimeout;
  char buf[4096];
  for (pollfd p{client.get(), POLLIN, 0}; Clock::now() < deadline && poll(&p, 1, 50) >= 0;) {
    if (!(p.revents & POLLIN)) continue;
    const ssize_t n = recv(client.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 ")) << answer;
}

// Descriptors open in this process, quickly enough to ask at every scrape.
std::size_t descriptors_now() {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Clients that hold connections open (silent, or a byte a second), reconnecting whenever they
// are closed, as many as the bound and beyond: scrapes of every endpoint still succeed, and the
// server's descriptors stay bounded.
TEST(Server, HeldConnectionsNeverShutOutScrapes) {
  Fakes fakes;
  Health health;
  health.set_ready(true);
  auto server = Server::start("127.0.0.1:0", fakes.sources(), health);
  ASSERT_TRUE(server);
  const auto fds_before = descriptors_now();
  struct Case {
    std::size_t attackers;
    bool dribble;
  };
  for (const Case c : {Case{8, false}, Case{16, false}, Case{64, false}, Case{8, true},
                       Case{16, true}, Case{64, true}}) {
    SCOPED_TRACE(std::to_string(c.attackers) + (c.dribble ? " dribbling" : " silent"));
    std::atomic<bool> stop{false};
    std::vector<std::thread> attackers;
    for (std::size_t i = 0; i < c.attackers; ++i) {
      attackers.emplace_back([&, port = server->port()] {
        while (!stop) {
          const UniqueFd fd = connect_to(port);
          for (int t = 0; !stop; ++t) {
            if (c.dribble && t % 20 == 0) (void)send(fd.get(), "G", 1, MSG_NOSIGNAL);
            if (closed_within(fd.get(), 50ms)) break;
          }
        }
      });
    }
    std::this_thread::sleep_for(300ms);  // every attacker holds a connection by now
    std::size_t most_fds = 0;
    for (const std::string path : {"/metrics", "/healthz", "/readyz"}) {
      int ok = 0;
      for (int i = 0; i < 30; ++i) {
        health.beat();  // the main loop turns
        httplib::Client client("127.0.0.1", server->port());
        client.set_connection_timeout(1s);
        client.set_read_timeout(1s);
        const auto res = client.Get(path);
        ok += res && res->status == 200;
        most_fds = std::max(most_fds, descriptors_now());
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_GE(ok, 29) << path;
    }
    stop = true;
    for (auto& t : attackers) t.join();
    // The attackers' own ends are in this process too: the server's part is the rest.
    EXPECT_LE(most_fds, fds_before + c.attackers + Server::kMaxConnections + 4);
  }
}

// One failed accept (no descriptor left) does not end the endpoint: once descriptors are free
// again, scrapes are served.
TEST(Server, AcceptsAgainAfterRunningOutOfDescriptors) {
  Fakes fakes;
  const Health health;
  auto server = Server::start("127.0.0.1:0", fakes.sources(), health);
  ASSERT_TRUE(server);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  {
    const UniqueFd waiting = connect_to(server->port());
    // The lowest free descriptor number: a limit there leaves the server none to accept with.
    const int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::this_thread::sleep_for(300ms);  // accept fails meanwhile, more than once
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  }
  httplib::Client client("127.0.0.1", server->port());
  client.set_read_timeout(2s);
  const auto res = client.Get("/metrics");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// The server goes at once, whatever its clients are doing: silent, dribbling, or not reading
// their answer.
TEST(Server, StopsAtOnceWhateverClientsDo) {
  Fakes fakes;
  const Health health;
  std::optional<Server> server;
  {
    auto started = Server::start("127.0.0.1:0", fakes.sources(), health);
    ASSERT_TRUE(started);
    server.emplace(std::move(*started));
  }
  std::vector<UniqueFd> clients;
  for (std::size_t i = 0; i < Server::kMaxConnections; ++i) {
    clients.push_back(connect_to(server->port()));
    (void)send(clients.back().get(), "GET /met", 8, MSG_NOSIGNAL);
  }
  std::this_thread::sleep_for(200ms);
  const auto started = Clock::now();
  server.reset();
  EXPECT_LT(Clock::now() - started, 200ms);
  for (const auto& fd : clients) EXPECT_TRUE(closed_within(fd.get(), 1s));
}

}  // namespace
}  // namespace orvane::metrics
