// The reactor's memory of HTTP/2 GOAWAYs: which streams a collector refused unprocessed.
#include "forward/reactor.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

namespace orvane::forward {
namespace {

TEST(Reactor, GoawayRefusesOnlyTheStreamsAboveTheLowestLastStreamId) {
  asio::io_context io;
  auto made = CurlReactor::make(io.get_executor(), 4, [](CURL*, CURLcode) {});
  ASSERT_TRUE(made) << made.error().message();
  CurlReactor& reactor = **made;
  // A server may send more than one GOAWAY (RFC 9113, 6.8): the last-stream-id only falls.
  reactor.goaway(7, 49);
  reactor.goaway(7, 31);
  reactor.goaway(7, 49);
  reactor.goaway(9, 5);
  struct Case {
    std::uint64_t connection;
    std::uint32_t stream;
    bool refused;
  };
  const Case cases[] = {
      {7, 29, false}, {7, 31, false}, {7, 33, true},  {7, 51, true},
      {9, 5, false},  {9, 7, true},   {8, 99, false}, {CurlReactor::kNoConnection, 99, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("connection " + std::to_string(c.connection) + " stream " +
                 std::to_string(c.stream));
    EXPECT_EQ(reactor.refused_by_goaway(c.connection, c.stream), c.refused);
  }
}

}  // namespace
}  // namespace orvane::forward
