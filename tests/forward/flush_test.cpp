#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "forward/forwarder.hpp"
#include "harness.hpp"
#include "support/loopback.hpp"
#include "support/wait.hpp"

namespace orvane::forward {
namespace {

using event::EbpfEvent;
using test::body_of;
using test::capture_log;
using test::Devgate;
using test::kSecret;
using test::make_event;
using Lines = std::vector<std::string>;

// Listens on 127.0.0.1; for each reply in turn accepts one connection, reads one request,
// answers it with that reply and closes the connection, so a test can see each request exactly
// as it went over the wire.
class OneRequestServer {
 public:
  explicit OneRequestServer(std::string reply)
      : OneRequestServer(std::vector<std::string>{std::move(reply)}) {}
  // With `keep_open`, connections stay open after their reply, until the server goes.
  explicit OneRequestServer(std::vector<std::string> replies, bool keep_open = false)
      : keep_open_(keep_open) {
    thread_ = std::thread([this, replies = std::move(replies)] {
      for (const std::string& reply : replies) {
        if (!serve(reply)) break;
      }
    });
  }
  ~OneRequestServer() {
    if (thread_.joinable()) thread_.join();
    for (const int fd : kept_) close(fd);
  }
  int port() const { return listener_.port; }
  std::string request() { return requests().at(0); }
  // Every request read, once all replies went out (or the server gave up waiting).
  const std::vector<std::string>& requests() {
    if (thread_.joinable()) thread_.join();
    return requests_;
  }
  // Connections closed so far.
  int served() const { return served_; }

 private:
  bool serve(const std::string& reply) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto left_ms = [&] {
      return static_cast<int>(std::max<long>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                   std::chrono::steady_clock::now())
                 .count()));
    };
    pollfd p{listener_.fd.get(), POLLIN, 0};
    if (poll(&p, 1, left_ms()) != 1) return false;
    const int fd = accept4(listener_.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    // Read the head, then as many body bytes as Content-Length announces.
    std::string request;
    std::size_t wanted = std::string::npos;
    while (request.size() < wanted && left_ms() > 0) {
      pollfd c{fd, POLLIN, 0};
      if (poll(&c, 1, left_ms()) != 1) break;
      char buf[4096];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
      const auto head_end = request.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      std::smatch m;
      const std::string head = request.substr(0, head_end);
      wanted = head_end + 4;
      if (std::regex_search(head, m, std::regex("\r\nContent-Length: (\\d+)", std::regex::icase))) {
        wanted += std::stoul(m[1]);
      }
    }
    requests_.push_back(std::move(request));
    // The client may hang up before taking the whole reply; that must not raise SIGPIPE here.
    (void)!send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    if (keep_open_) {
      kept_.push_back(fd);
    } else {
      close(fd);
    }
    ++served_;
    return true;
  }

  const orvane::test::LoopbackPort listener_ = orvane::test::bind_loopback(4);
  std::thread thread_;
  std::vector<std::string> requests_;
  std::atomic<int> served_{0};
  bool keep_open_ = false;
  std::vector<int> kept_;
};

// This process's own end of a connection to 127.0.0.1:`port`, or -1.
int client_socket_to(int port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

// A listening socket that never accepts: a connection made to it waits in its queue.
class Listener {
 public:
  int port() const { return listener_.port; }
  bool connected_to() const {
    pollfd p{listener_.fd.get(), POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

 private:
  const orvane::test::LoopbackPort listener_ = orvane::test::bind_loopback(4);
};

Forwarder make_forwarder(std::string url, std::string secret = std::string(kSecret)) {
  // The client honours the proxy variables, as it should; loopback tests must not meet one.
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    unsetenv(v);
  }
  auto f = Forwarder::new_(test::io().get_executor(), std::move(url), std::move(secret));
  if (!f) throw std::runtime_error("Forwarder::new_ failed: " + f.error().message());
  return std::move(f).value();
}

TEST(Flush, EmptyBufferSendsAndLogsNothing) {
  Devgate gate({});
  Forwarder f = make_forwarder(gate.url());
  EXPECT_EQ(capture_log([&] { EXPECT_TRUE(test::flush_now(f).ok()); }), Lines{});
  EXPECT_TRUE(gate.received().empty());
}

TEST(Flush, RequestOnTheWire) {
  OneRequestServer server(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 19\r\n\r\n"
      R"({"verdict":"allow"})");
  Forwarder f = make_forwarder("http://127.0.0.1:" + std::to_string(server.port()) + "/b?x=1");
  EbpfEvent e = make_event("198.18.0.9", 3000, 42);
  e.pid = 7;
  e.comm = "a \"b\"";
  e.namespace_ = "\xc3\xa9";
  const std::string body = body_of(e);
  f.add(std::move(e));
  EXPECT_EQ(capture_log([&] { EXPECT_TRUE(test::flush_now(f).ok()); }),
            Lines{" INFO flush complete sent=1 blocked=0"});
  EXPECT_TRUE(f.pending() == 0);

  const std::string request = server.request();
  const auto head_end = request.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << request;
  EXPECT_EQ(request.substr(head_end + 4), body);
  std::istringstream head(request.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  EXPECT_EQ(line, "POST /b?x=1/kernel-event HTTP/1.1\r");
  // The two headers of our own, in this order; besides them only what the client adds itself.
  std::vector<std::string> names;
  std::map<std::string, std::string> values;
  while (std::getline(head, line)) {
    const auto colon = line.find(": ");
    ASSERT_NE(colon, std::string::npos) << line;
    names.push_back(line.substr(0, colon));
    if (line.ends_with('\r')) line.pop_back();
    values[names.back()] = line.substr(colon + 2);
  }
  const auto at = [&](const std::string& name) {
    return std::find(names.begin(), names.end(), name) - names.begin();
  };
  EXPECT_EQ(at("X-Orvane-Signature"), at("Content-Type") + 1);
  EXPECT_EQ(values["Content-Type"], "application/json");
  EXPECT_EQ(values["X-Orvane-Signature"], test::reference_signature(kSecret, body));
  EXPECT_EQ(values["Content-Length"], std::to_string(body.size()));
  for (const std::string& name : names) {
    EXPECT_TRUE(name == "Host" || name == "Accept" || name == "Content-Length" ||
                name == "Content-Type" || name == "X-Orvane-Signature")
        << "unexpected header " << name;
  }
}

TEST(Flush, OversizedAnswerIsUnreadable) {
  // A verdict is tiny; an answer past 1 MiB is dropped like any unreadable one. Exactly 1 MiB
  // is still read.
  constexpr std::size_t kLimit = std::size_t{1} << 20;
  const std::string head = R"({"verdict":"block","reason":")";
  for (const std::size_t size : {std::size_t{1000}, kLimit, kLimit + 1, 2 * kLimit}) {
    const std::string answer = head + std::string(size - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(answer.size(), size);
    OneRequestServer server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.size()) +
                            "\r\n\r\n" + answer);
    Forwarder f = make_forwarder("http://127.0.0.1:" + std::to_string(server.port()));
    f.add(make_event("198.18.0.1", 80));
    const Lines lines = capture_log([&] { EXPECT_TRUE(test::flush_now(f).ok()); });
    // The verdict line and the summary, or nothing.
    EXPECT_EQ(lines.size(), size <= kLimit ? 2u : 0u) << size;
    const auto& counted = f.stats().requests;
    EXPECT_EQ(counted[static_cast<std::size_t>(size <= kLimit ? RequestOutcome::Blocked
                                                              : RequestOutcome::Unreadable)]
                  .load(),
              1u)
        << size;
  }
}

TEST(Flush, VerdictsAndStatusesAgainstTheCollector) {
  const std::string warn = " WARN OrvaneGate verdict ip=198.18.0.7 port=";
  const std::string rejected =
      "ERROR OrvaneGate rejected signature (401/403) \u2014 local validation error! status=";
  struct Case {
    std::string answer;  // STATUS[:BODY] as the collector sends it
    std::string line;    // the log line it gives, or empty
  };
  const std::vector<Case> cases = {
      {R"(200:{"verdict":"block","reason":"scan"})",
       warn + R"(1000 verdict="block" reason="scan")"},
      {"200: {\"verdict\":\"block\",\"reason\":\"scan\"}\n",
       warn + R"(1001 verdict="block" reason="scan")"},
      {R"(200:{"verdict":"alert"})", warn + R"(1002 verdict="alert" reason="")"},
      {R"(200:{"verdict":"alert","reason":5})", warn + R"(1003 verdict="alert" reason="")"},
      {R"(200:{"verdict":"Block"})", ""},
      {R"(200:{"verdict":"allow"})", ""},
      {R"(200:{"verdict":true})", ""},
      {R"(200:["block"])", ""},
      {R"(200:"block")", ""},
      {R"(201:{"verdict":"allow"})", ""},
      {"200", ""},
      {"204", ""},
      {R"(200:{"verdict":"block"}trailing)", ""},
      {R"(200:{"verdict":"block")", ""},
      {"401", rejected + "401 Unauthorized ip=198.18.0.7 port=1014"},
      {"403", rejected + "403 Forbidden ip=198.18.0.7 port=1015"},
      {"404", "ERROR OrvaneGate returned 404 (NOT FOUND) \u2014 Stealth Mode is active!"},
      {R"(500:{"verdict":"block"})", "ERROR OrvaneGate HTTP 500 Internal Server Error"},
      {"599", "ERROR OrvaneGate HTTP 599 <unknown status code>"},
      {"302", "ERROR OrvaneGate HTTP 302 Found"},
  };
  std::vector<std::string> args;
  Lines expected;
  std::vector<std::string> bodies;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    args.push_back("--answer");
    args.push_back(std::to_string(1000 + i) + "=" + cases[i].answer);
    if (!cases[i].line.empty()) expected.push_back(cases[i].line);
  }
  expected.push_back(" INFO flush complete sent=6 blocked=4");

  Devgate gate(args);
  Forwarder f = make_forwarder(gate.url());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto e = make_event("198.18.0.7", static_cast<std::uint16_t>(1000 + i), i + 1);
    bodies.push_back(body_of(e));
    f.add(std::move(e));
  }
  EXPECT_EQ(capture_log([&] { EXPECT_TRUE(test::flush_now(f).ok()); }), expected);
  EXPECT_TRUE(f.pending() == 0);

  // The collector checked every signature (it records only accepted events) and saw the batch
  // in order; each signature belongs to its own body.
  const auto got = gate.received();
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].body, bodies[i]);
    EXPECT_EQ(got[i].signature, test::reference_signature(kSecret, bodies[i]));
  }
}

TEST(Flush, DevelopmentCollectorsRulesGiveTheVerdictsItsHelpPromises) {
  // Each rule of orvane-devgate, as the sensor logs what it answered.
  const std::string warn = " WARN OrvaneGate verdict ip=198.18.0.7 port=80 ";
  struct Case {
    std::vector<std::string> gate;
    std::string line;  // empty: delivered without a line
  };
  const Case cases[] = {
      {{"--verdict", "block", "--reason", "X"}, warn + R"(verdict="block" reason="X")"},
      {{"--verdict", "alert"}, warn + R"(verdict="alert" reason="devgate rule")"},
      {{"--block-ip", "198.18.0.7", "--reason", "scan"}, warn + R"(verdict="block" reason="scan")"},
      {{"--alert-port", "80", "--verdict", "block"},
       warn + R"(verdict="alert" reason="devgate rule")"},
      {{"--verdict", "allow", "--reason", "X"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.gate));
    Devgate gate(c.gate);
    Forwarder f = make_forwarder(gate.url());
    f.add(make_event("198.18.0.7", 80));
    const Lines lines = capture_log([&] { EXPECT_TRUE(test::flush_now(f).ok()); });
    const Lines expected = c.line.empty() ? Lines{" INFO flush complete sent=1 blocked=0"}
                                          : Lines{c.line, " INFO flush complete sent=0 blocked=1"};
    EXPECT_EQ(lines, expected);
  }
}

TEST(Flush, BlockAllowAndUnavailableBatch) {
  Devgate gate({"--block-ip", "198.18.0.1", "--answer", "8332=503"});
  Forwarder f = make_forwarder(gate.url());
  f.add(make_event("198.18.0.1", 3000));
  f.add(make_event("198.18.0.2", 3000));
  f.add(make_event("198.18.0.3", 8332));
  EXPECT_EQ(capture_log([&] { EXPECT_TRUE(test::flush_now(f).ok()); }),
            (Lines{R"( WARN OrvaneGate verdict ip=198.18.0.1 port=3000 verdict="block" )"
                   R"(reason="devgate rule")",
                   "ERROR OrvaneGate HTTP 503 Service Unavailable",
                   " INFO flush complete sent=1 blocked=1"}));
  EXPECT_EQ(gate.received().size(), 3u);
}

TEST(Flush, WrongSecretIsRejectedPerEvent) {
  Devgate gate({}, "the collector's secret");
  Forwarder f = make_forwarder(gate.url(), "not the collector's secret");
  f.add(make_event("198.18.0.1", 80));
  f.add(make_event("198.18.0.2", 443));
  const std::string rejected =
      "ERROR OrvaneGate rejected signature (401/403) \u2014 local validation error! "
      "status=401 Unauthorized ";
  EXPECT_EQ(capture_log([&] { EXPECT_TRUE(test::flush_now(f).ok()); }),
            (Lines{rejected + "ip=198.18.0.1 port=80", rejected + "ip=198.18.0.2 port=443"}));
  EXPECT_TRUE(gate.wait_for_output("rejected 2 ", 5000));
  EXPECT_TRUE(gate.received().empty());
}

TEST(Flush, CollectorDownGivesOneUnreachableLinePerEvent) {
  test::ClosedPort closed;
  Forwarder f = make_forwarder("http://127.0.0.1:" + std::to_string(closed.port()));
  for (std::uint64_t i = 0; i < 3; ++i) f.add(make_event("198.18.0.1", 80, i));
  const Lines lines = capture_log([&] { EXPECT_TRUE(test::flush_now(f).ok()); });
  ASSERT_EQ(lines.size(), 3u);  // no summary
  const std::regex unreachable(
      "ERROR OrvaneGate unreachable: Couldn't connect to server: "
      "Failed to connect to 127\\.0\\.0\\.1 port " +
      std::to_string(closed.port()) + " after \\d+ ms: .*");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, unreachable)) << line;
  EXPECT_TRUE(f.pending() == 0);
}

TEST(Flush, CollectorGoneBetweenBatchesIsUnreachable) {
  // The answer of the previous batch must not stand in for the missing one.
  auto gate = std::make_unique<Devgate>(std::vector<std::string>{});
  Forwarder f = make_forwarder(gate->url());
  f.add(make_event("198.18.0.1", 80));
  EXPECT_EQ(capture_log([&] { EXPECT_TRUE(test::flush_now(f).ok()); }),
            Lines{" INFO flush complete sent=1 blocked=0"});
  gate.reset();
  f.add(make_event("198.18.0.1", 80));
  const Lines lines = capture_log([&] { EXPECT_TRUE(test::flush_now(f).ok()); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("ERROR OrvaneGate unreachable: Couldn't connect to server: "))
      << lines[0];
}

TEST(Flush, RequestResetAfterItWasReadIsNotSentAgain) {
  // Every second request is read and its kept-alive connection reset instead of answered. The
  // event it carried reached the collector once and failed once; it must not go out again.
  Devgate gate({"--reset-every", "2"});
  Forwarder f = make_forwarder(gate.url());
  for (std::uint64_t ts = 1; ts <= 4; ++ts) f.add(make_event("198.18.0.1", 80, ts));
  const Lines lines = capture_log([&] { EXPECT_TRUE(test::flush_now(f).ok()); });
  ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("ERROR OrvaneGate unreachable: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("ERROR OrvaneGate unreachable: ")) << lines[1];
  EXPECT_EQ(lines[2], " INFO flush complete sent=2 blocked=0");
  std::vector<std::string> bodies;
  for (const auto& r : gate.received()) bodies.push_back(r.body);
  std::vector<std::string> sent;
  for (std::uint64_t ts = 1; ts <= 4; ++ts)
    sent.push_back(body_of(make_event("198.18.0.1", 80, ts)));
  EXPECT_EQ(bodies, sent);
}

TEST(Flush, RedirectIsNeverFollowed) {
  // The answer is the outcome; the place it points at must not even see a connection.
  for (const auto& [status, line] : {std::pair<std::string, std::string>{"302", "302 Found"},
                                     {"307", "307 Temporary Redirect"}}) {
    Listener elsewhere;
    const std::string target = "http://127.0.0.1:" + std::to_string(elsewhere.port());
    OneRequestServer server("HTTP/1.1 " + line + "\r\nLocation: " + target +
                            "/kernel-event\r\nContent-Length: 0\r\n\r\n");
    Forwarder f = make_forwarder("http://127.0.0.1:" + std::to_string(server.port()));
    f.add(make_event("198.18.0.1", 80));
    EXPECT_EQ(capture_log([&] { EXPECT_TRUE(test::flush_now(f).ok()); }),
              Lines{"ERROR OrvaneGate HTTP " + line});
    EXPECT_FALSE(elsewhere.connected_to()) << status;
  }
}

// Two events, each flushed alone, to a server that answers each request with a 200: the first
// over a fresh connection, the second after `between` did something to that connection. Each
// request goes out once, and neither gives an error line.
void second_request_after(bool keep_open, const std::function<void(OneRequestServer&)>& between) {
  const std::string ok =
      "HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\n"
      R"({"verdict":"allow"})";
  OneRequestServer server(std::vector<std::string>{ok, ok}, keep_open);
  Forwarder f = make_forwarder("http://127.0.0.1:" + std::to_string(server.port()));
  for (std::uint64_t ts = 1; ts <= 2; ++ts) {
    if (ts == 2) {
      between(server);
      if (testing::Test::HasFatalFailure()) return;
    }
    f.add(make_event("198.18.0.1", 80, ts));
    EXPECT_EQ(capture_log([&] { EXPECT_TRUE(test::flush_now(f).ok()); }),
              Lines{" INFO flush complete sent=1 blocked=0"});
  }
  const auto& requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (std::uint64_t ts = 1; ts <= 2; ++ts) {
    EXPECT_TRUE(requests[ts - 1].ends_with(body_of(make_event("198.18.0.1", 80, ts))));
  }
}

TEST(Flush, ConnectionClosedWhileIdleIsReplacedWithoutLoss) {
  // The collector closes the kept-alive connection after answering. Nothing of the next request
  // has left on it, so that request goes out once on a fresh connection, with no error line.
  second_request_after(/*keep_open=*/false, [](OneRequestServer& server) {
    // The first connection is closed (its FIN is on the client's side) before the next request.
    EXPECT_TRUE(orvane::test::wait_until([&] { return server.served() >= 1; },
                                         std::chrono::seconds(5), std::chrono::milliseconds(5)));
  });
}

TEST(Flush, ConnectionFoundDeadOnSendingStartsOver) {
  // The kept-alive connection looks alive (nothing to read, no error) but cannot send: its
  // sending side is shut. No byte of the next request leaves on it, so the request may start
  // over on a fresh connection and goes out once, with no error line.
  second_request_after(/*keep_open=*/true, [](OneRequestServer& server) {
    const int fd = client_socket_to(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
  });
}

TEST(Flush, UrlsThatCannotWorkFailBeforeSending) {
  test::TempDir dir;
  // A file the file scheme would read if it were allowed.
  std::filesystem::create_directory(dir.path("gate"));
  std::ofstream(dir.path("gate/kernel-event")) << R"({"verdict":"allow"})";
  test::ClosedPort closed;
  const std::pair<std::string, std::string> cases[] = {
      {"file://" + dir.path("gate"), "Unsupported protocol: "},
      {"ftp://127.0.0.1:" + std::to_string(closed.port()), "Unsupported protocol: "},
      {"gate.example", "URL using bad/illegal format or missing URL: "},
      {"", "URL using bad/illegal format or missing URL: "},
      {"http://exa mple.invalid", "URL using bad/illegal format or missing URL: "},
      {"http://127.0.0.1:99999", "URL using bad/illegal format or missing URL: "},
      // No host: with "/kernel-event" appended these would read as URLs of a host named
      // "kernel-event", and a lookup of that name must not even start.
      {"http://", "URL using bad/illegal format or missing URL: No host part in the URL"},
      {"http:/", "URL using bad/illegal format or missing URL: No host part in the URL"},
      {"https:", "URL using bad/illegal format or missing URL: "},
      // libcurl takes these as "http://x" and "http://127.0.0.1:PORT".
      {"http:///x", "URL using bad/illegal format or missing URL: No host part in the URL"},
      {"http:/127.0.0.1:" + std::to_string(closed.port()),
       "URL using bad/illegal format or missing URL: No host part in the URL"},
      // "/kernel-event" would land in the fragment and the request go to "/".
      {"http://127.0.0.1:" + std::to_string(closed.port()) + "#x",
       "URL using bad/illegal format or missing URL: Fragment ('#') in the gate URL"},
  };
  for (const auto& [url, text] : cases) {
    Forwarder f = make_forwarder(url);
    f.add(make_event("198.18.0.1", 80));
    const Lines lines = capture_log([&] { EXPECT_TRUE(test::flush_now(f).ok()); });
    ASSERT_EQ(lines.size(), 1u) << url;
    EXPECT_TRUE(lines[0].starts_with("ERROR OrvaneGate unreachable: " + text)) << lines[0];
  }
}

TEST(Flush, HeldRequestsEndAfterFiveSecondsEach) {
  Devgate gate({"--hold-ms", "30000"});
  Forwarder f = make_forwarder(gate.url());
  f.add(make_event("198.18.0.1", 80, 1));
  f.add(make_event("198.18.0.1", 80, 2));
  const auto start = std::chrono::steady_clock::now();
  const Lines lines = capture_log([&] { EXPECT_TRUE(test::flush_now(f).ok()); });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& line : lines) {
    EXPECT_TRUE(
        line.starts_with("ERROR OrvaneGate unreachable: Timeout was reached: "
                         "Operation timed out after 50"))
        << line;
  }
  // Both requests reached the collector, the second after the first had given up.
  EXPECT_EQ(gate.received().size(), 2u);
  EXPECT_GE(elapsed, std::chrono::milliseconds(10'000));
  EXPECT_LT(elapsed, std::chrono::milliseconds(20'000));
}

TEST(Flush, OneConnectionServesManyEventsAndBatches) {
  Devgate gate({});
  Forwarder f = make_forwarder(gate.url());
  for (std::uint64_t i = 0; i < 200; ++i) f.add(make_event("198.18.0.1", 80, i));
  Lines lines = capture_log([&] { EXPECT_TRUE(test::flush_now(f).ok()); });
  for (std::uint64_t i = 0; i < 50; ++i) f.add(make_event("198.18.0.1", 80, i));
  const Lines second = capture_log([&] { EXPECT_TRUE(test::flush_now(f).ok()); });
  lines.insert(lines.end(), second.begin(), second.end());
  EXPECT_EQ(lines, (Lines{" INFO flush complete sent=200 blocked=0",
                          " INFO flush complete sent=50 blocked=0"}));
  const auto got = gate.received();
  ASSERT_EQ(got.size(), 250u);
  for (const auto& r : got) ASSERT_EQ(r.conn, got.front().conn) << "event " << r.number;
}

TEST(Flush, UnencodableEventDiscardsTheRestOfTheBatch) {
  Devgate gate({});
  Forwarder f = make_forwarder(gate.url());
  for (std::uint64_t i = 1; i <= 5; ++i) {
    auto e = make_event("198.18.0.1", 80, i);
    if (i == 3) e.comm = "bad \xff";
    f.add(std::move(e));
  }
  Lines lines;
  lines = capture_log([&] {
    const Status s = test::flush_now(f);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(
        s.error().chain(),
        (std::vector<std::string>{"serialize event", "string member \"comm\" is not valid UTF-8"}));
  });
  EXPECT_EQ(lines, Lines{});  // two were delivered, yet no summary
  EXPECT_TRUE(f.pending() == 0);
  const auto got = gate.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1].body.starts_with(R"({"ts":2,)"));

  // The forwarder stays usable.
  f.add(make_event("198.18.0.1", 80, 6));
  EXPECT_EQ(capture_log([&] { EXPECT_TRUE(test::flush_now(f).ok()); }),
            Lines{" INFO flush complete sent=1 blocked=0"});
}

}  // namespace
}  // namespace orvane::forward
