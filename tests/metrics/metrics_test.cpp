// The metrics exposition from known counter values, checked line by line and by promtool; the
// server's routes and its refusals to start.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "metrics/exposition.hpp"
#include "metrics/server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace orvane::metrics {
namespace {

using namespace std::chrono_literals;
using forward::RequestOutcome;

// Counters with values that tell every series apart.
struct Fakes {
  capture::CaptureTallies capture;
  forward::ForwardStats forward;

  Fakes() {
    capture.packet.read = 12;
    capture.packet.lost = 3;
    capture.security.read = 7;
    capture.security.lost = 1;
    forward.in_flight = 4;
    forward.record(RequestOutcome::Sent, 500us);      // first bucket
    forward.record(RequestOutcome::Sent, 1ms);        // on a bound: counted in it
    forward.record(RequestOutcome::Sent, 3ms);        // 0.005
    forward.record(RequestOutcome::Blocked, 3ms);     // 0.005
    forward.record(RequestOutcome::Unreachable, 2s);  // 5
    forward.record(RequestOutcome::Unreachable, 7s);  // over the last bound
    // After the records, which count their outcomes too.
    for (std::size_t i = 0; i < forward::kRequestOutcomes; ++i) forward.requests[i] = 100 + i;
  }

  Sources sources() {
    return Sources{capture, forward, [] { return std::size_t{42}; },
                   [] { return std::uint64_t{9}; }};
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
      R"(orvane_records_read_total{kind="packet"} 12)",
      R"(orvane_records_read_total{kind="security"} 7)",
      R"(orvane_records_lost_total{kind="packet"} 3)",
      R"(orvane_records_lost_total{kind="security"} 1)",
      // 100 + i in the order of RequestOutcome: the labels follow the enum.
      R"(orvane_requests_total{outcome="sent"} 100)",
      R"(orvane_requests_total{outcome="blocked"} 101)",
      R"(orvane_requests_total{outcome="rejected"} 102)",
      R"(orvane_requests_total{outcome="not_found"} 103)",
      R"(orvane_requests_total{outcome="http_error"} 104)",
      R"(orvane_requests_total{outcome="unreachable"} 105)",
      R"(orvane_requests_total{outcome="unreadable"} 106)",
      "orvane_requests_in_flight 4",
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
                                     {"orvane_records_read_total", "counter"},
                                     {"orvane_records_lost_total", "counter"},
                                     {"orvane_requests_total", "counter"},
                                     {"orvane_requests_in_flight", "gauge"},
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

// promtool reads the exposition as Prometheus would and lints it (names, HELP, TYPE, suffixes).
TEST(Exposition, PromtoolAcceptsIt) {
  Fakes fakes;
  const auto process = read_process_stats();
  ASSERT_TRUE(process);
  const std::string text = exposition(fakes, process);
  const test::TempDir dir;
  const std::string path = dir.path("metrics.prom");
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  const auto r = test::run_process({"/bin/sh", "-c", "promtool check metrics < " + path}, {});
  EXPECT_EQ(r.status, 0) << r.out << r.err << text;
}

TEST(Exposition, ProcessFiguresComeFromThisProcess) {
  const auto p = read_process_stats();
  ASSERT_TRUE(p);
  EXPECT_GT(p->resident_bytes, 0u);
  EXPECT_GE(p->virtual_bytes, p->resident_bytes);
  EXPECT_GE(p->open_fds, 3u);  // at least the standard three
  EXPECT_GE(p->max_fds, p->open_fds);
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(p->start_time_seconds, now + 1);
  EXPECT_GT(p->start_time_seconds, now - 3600);
  EXPECT_GE(p->cpu_seconds, 0);
}

TEST(Server, ServesMetricsOnlyAtItsPathOnIpv4AndIpv6) {
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    Fakes fakes;
    auto server = Server::start(host + ":0", fakes.sources());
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
  auto server = Server::start("127.0.0.1:0", fakes.sources());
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
  auto taken = Server::start("127.0.0.1:0", fakes.sources());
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
    auto server = Server::start(c.listen, fakes.sources());
    ASSERT_FALSE(server) << c.listen;
    const auto& chain = server.error().chain();
    EXPECT_EQ(chain.front(), "cannot serve metrics on " + c.listen);
    ASSERT_EQ(chain.size(), 2u) << c.listen;
    EXPECT_NE(chain[1].find(c.cause), std::string::npos) << c.listen << ": " << chain[1];
  }
}

}  // namespace
}  // namespace orvane::metrics
