#pragma once

#include <curl/curl.h>
#include <poll.h>

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/error.hpp"
#include "common/handler_room.hpp"
#include "forward/curl_handles.hpp"

// libcurl's multi socket interface driven by the Asio reactor of one single-threaded context:
// libcurl says which descriptors and which deadline to watch, the reactor watches them and calls
// curl_multi_socket_action when one is ready, and a transfer that has ended is handed to whoever
// added it. Nothing is polled and, once warm, nothing is allocated per transfer.
namespace orvane::forward {

class CurlReactor : public std::enable_shared_from_this<CurlReactor> {
 public:
  // Runs on the reactor's context once a transfer has ended with `rc`; the handle has already
  // left the reactor.
  using Done = std::function<void(CURL* handle, CURLcode rc)>;

  // `max_connections` > 1 lets transfers share a connection as HTTP/2 streams and keeps that
  // many connections to the collector open; 1 keeps libcurl's defaults.
  static Result<std::shared_ptr<CurlReactor>> make(const asio::any_io_executor& executor,
                                                   std::size_t max_connections, Done done);

  CurlReactor(const asio::any_io_executor& executor, std::size_t max_connections, Done done);
  CurlReactor(const CurlReactor&) = delete;
  CurlReactor& operator=(const CurlReactor&) = delete;
  ~CurlReactor();

  // Starts the transfer of `handle`, at once. First ends every kept-alive connection that the
  // server has closed meanwhile (see drop_closed_idle).
  CURLMcode add(CURL* handle);
  // Ends the transfer of `handle` without calling `done`.
  void remove(CURL* handle);
  // At most `n` connections to the collector at once; transfers beyond wait in libcurl for one
  // of them. Only for a reactor made with `max_connections` > 1.
  void limit_connections(std::size_t n);
  // Open connections that have carried an answer: the collector serves them.
  std::size_t served_connections() const { return served_; }

  // For a transfer's CURLOPT_OPENSOCKETFUNCTION: `fd` is a new connection's descriptor, kept
  // registered until libcurl closes it (through close_socket), not per transfer.
  void opened(curl_socket_t fd);
  // Just before a request goes out on connection `fd`: when no transfer was using it and the
  // server has closed it meanwhile, ends it (as drop_closed_idle) and says so. The request has
  // then not been sent, and libcurl sends it again on a new connection.
  bool end_if_closed(curl_socket_t fd);

  // No connection of libcurl's has this number.
  static constexpr std::uint64_t kNoConnection = ~std::uint64_t{0};
  // An HTTP/2 GOAWAY with `last_stream_id` arrived on connection `connection` (libcurl's number).
  void goaway(std::uint64_t connection, std::uint32_t last_stream_id);
  // Whether a GOAWAY on `connection` refused its stream `stream_id`, unprocessed.
  bool refused_by_goaway(std::uint64_t connection, std::uint32_t stream_id) const;

  // CURLOPT_CLOSESOCKETFUNCTION with CURLOPT_CLOSESOCKETDATA set to the reactor.
  static int close_socket(void* reactor, curl_socket_t fd);

 private:
  using Clock = std::chrono::steady_clock;

  // A descriptor of libcurl's, watched through the reactor. libcurl owns the descriptor: the
  // stream_descriptor is always released, never closed.
  struct Socket {
    explicit Socket(const asio::any_io_executor& executor) : descriptor(executor) {}
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd = CURL_SOCKET_BAD;
    int want = 0;             // CURL_POLL_* as libcurl last asked; 0 while it watches nothing
    bool connection = false;  // a connection's: libcurl tells us when it closes
    bool served = false;      // an answer came over it
    bool reading = false;     // a wait is pending
    bool writing = false;
    std::uint64_t generation = 0;  // moves on when the descriptor is let go: older waits are stale
  };

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*);
  static int on_timer(CURLM*, long timeout_ms, void* user);

  Socket& socket(curl_socket_t fd);
  void let_go(curl_socket_t fd);
  void arm(Socket& s);
  void wait(Socket& s, asio::posix::stream_descriptor::wait_type type);
  void arm_timer();
  void kick();
  void act(curl_socket_t fd, int bits);
  void collect();
  void drop_closed_idle();
  static void end_connection(int fd);

  template <typename Handler>
  auto pooled(Handler handler);

  asio::any_io_executor executor_;
  Done done_;
  MultiPtr multi_;
  // Memory for the operations behind the waits and posts: a wait per descriptor each way, the
  // timer's, a post, and a cancelled one of each on its way out.
  using Room = HandlerRoom<256>;
  std::shared_ptr<Room> room_;
  std::vector<std::unique_ptr<Socket>> sockets_;  // by descriptor number

  asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();  // libcurl's timeout
  Clock::time_point timer_expiry_{};                       // of the pending wait
  bool timer_armed_ = false;
  std::uint64_t timer_generation_ = 0;
  bool kick_posted_ = false;
  std::vector<pollfd> idle_polls_;  // reused by drop_closed_idle
  // The last GOAWAYs, by connection: the connections they end are gone within a round trip.
  struct Goaway {
    std::uint64_t connection = kNoConnection;
    std::uint32_t last_stream_id = 0;
  };
  std::array<Goaway, 8> goaways_{};
  std::size_t next_goaway_ = 0;
  bool adding_ = false;  // inside curl_multi_add_handle
  bool kick_due_ = false;
  std::size_t served_ = 0;  // sockets that are connections with `served` set
};

}  // namespace orvane::forward
