// The window through a real HTTP/2 server: nginx terminates TLS, speaks HTTP/2 to the forwarder
// and passes each request on to devgate over HTTP/1.1. nginx's access log says which client
// connection carried each request, in which protocol, and when it was open.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <set>

#include "forward/forwarder.hpp"
#include "harness.hpp"
#include "support/h2front.hpp"
#include "support/kernel.hpp"

namespace orvane::forward {
namespace {

using orvane::test::FrontRequest;
using orvane::test::H2Front;
using test::capture_log;
using test::Devgate;
using test::make_event;
using Lines = std::vector<std::string>;

asio::awaitable<void> flush_and_wait(Forwarder& f, int& result) {
  const Status s = co_await f.flush();
  co_await f.idle();
  result = s.ok() ? 0 : 4;
}

struct Flushed {
  int status = -1;  // the client's exit status: 0 when flush succeeded
  Lines lines;      // what the forwarder logged
};

// Flushes `events` events as one batch with a window of `max_in_flight`, through `front`, in a
// child process that trusts the front's certificate authority.
Flushed flush_through(const H2Front& front, std::size_t max_in_flight, std::uint64_t events) {
  Flushed run;
  run.lines = capture_log([&] {
    run.status = front.run_trusting([&] {
      for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
      asio::io_context io;
      auto f = Forwarder::new_(io.get_executor(), front.url(), std::string(test::kSecret),
                               max_in_flight);
      if (!f) return 2;
      for (std::uint64_t ts = 1; ts <= events; ++ts) {
        f->add(make_event("198.18.0.1", 8108, ts));
      }
      int result = 3;
      asio::co_spawn(io, flush_and_wait(*f, result), asio::detached);
      // The forwarder may keep work of its own on the context; stop once the flush is through.
      while (result == 3 && io.run_one() > 0) {
      }
      return result;
    });
  });
  return run;
}

std::set<std::string> bodies_of(std::uint64_t events) {
  std::set<std::string> out;
  for (std::uint64_t ts = 1; ts <= events; ++ts) {
    std::string body;
    EXPECT_TRUE(encode_event_body(make_event("198.18.0.1", 8108, ts), body).ok());
    out.insert(body);
  }
  return out;
}

TEST(Http2, WindowRunsAsStreamsOfOneConnection) {
  // Each request held 200 ms: with a window of 8 the 24 events take three rounds, and requests
  // that were streams at the same time show as overlapping in nginx's log.
  ORVANE_REQUIRE_ROOT();  // the client trusts the front's CA through a bind mount
  constexpr std::uint64_t kEvents = 24;
  Devgate gate({"--hold-ms", "200"});
  H2Front front(gate.url());
  const Flushed run = flush_through(front, 8, kEvents);
  ASSERT_EQ(run.status, 0) << front.error_log();
  EXPECT_EQ(run.lines, Lines{" INFO flush complete sent=24 blocked=0"});

  const auto got = gate.received();
  std::multiset<std::string> bodies;
  for (const auto& r : got) bodies.insert(r.body);
  EXPECT_EQ(got.size(), kEvents);
  EXPECT_EQ(std::set<std::string>(bodies.begin(), bodies.end()), bodies_of(kEvents));

  const std::vector<FrontRequest> requests = front.requests(kEvents);
  ASSERT_EQ(requests.size(), kEvents) << front.error_log();
  for (const FrontRequest& r : requests) {
    EXPECT_EQ(r.protocol, "HTTP/2.0");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.connection, requests.front().connection) << "request " << r.connection_requests;
  }
  // A full window the whole time but for the tail: eight streams at once, never more.
  EXPECT_EQ(most_at_once(requests), 8u);
}

TEST(Http2, WindowOfOneSendsOneStreamAtATime) {
  ORVANE_REQUIRE_ROOT();
  constexpr std::uint64_t kEvents = 5;
  Devgate gate({"--hold-ms", "50"});
  H2Front front(gate.url());
  const Flushed run = flush_through(front, 1, kEvents);
  ASSERT_EQ(run.status, 0) << front.error_log();
  EXPECT_EQ(run.lines, Lines{" INFO flush complete sent=5 blocked=0"});

  // In order, as with HTTP/1.1.
  const auto got = gate.received();
  ASSERT_EQ(got.size(), kEvents);
  for (std::uint64_t i = 0; i < kEvents; ++i) {
    EXPECT_TRUE(got[i].body.starts_with(R"({"ts":)" + std::to_string(i + 1) + ",")) << got[i].body;
  }
  const std::vector<FrontRequest> requests = front.requests(kEvents);
  ASSERT_EQ(requests.size(), kEvents) << front.error_log();
  for (const FrontRequest& r : requests) {
    EXPECT_EQ(r.protocol, "HTTP/2.0");
    EXPECT_EQ(r.connection, requests.front().connection);
  }
  EXPECT_EQ(most_at_once(requests), 1u);
}

}  // namespace
}  // namespace orvane::forward
