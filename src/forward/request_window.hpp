#pragma once

#include <curl/curl.h>

#include <asio/any_io_executor.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "forward/batch.hpp"
#include "forward/curl_handles.hpp"
#include "forward/reactor.hpp"
#include "forward/request.hpp"
#include "forward/response.hpp"
#include "forward/stats.hpp"
#include "forward/tls_files.hpp"
#include "forward/waiters.hpp"
#include "forward/window_size.hpp"

// The window of requests: the requests in flight (never more than the window's size), their
// ages, and the size itself, which it sets by how they end. Over plain HTTP in adaptive mode it
// also proves each new connection with a request that carries no event before an event rides on
// it. Private to the module.
namespace orvane::forward {

class RequestWindow {
 public:
  using Clock = std::chrono::steady_clock;

  // A request and what the window knows of it while it is in flight.
  struct Slot {
    std::unique_ptr<Request> request;
    Batch* batch = nullptr;  // while in flight, the batch of its event (none for a probe)
    std::size_t index = 0;   // of its event in the batch
    Clock::time_point started;
    WindowSize::Ticket ticket = 0;
    bool aged = false;   // already push-back for its age
    bool probe = false;  // proves a new connection; carries no event
    bool out = false;    // in flight
  };

  struct Setup {
    std::size_t max_in_flight = 1;
    bool adaptive = false;
    TlsFiles tls = {};
    // The endpoint URL parsed once; null when it does not parse (every request then fails with
    // url_error).
    UrlPtr url = {};
    std::string url_error = {};
    bool https = false;
  };

  RequestWindow(const asio::any_io_executor& executor, Setup setup, ForwardStats& stats);
  RequestWindow(const RequestWindow&) = delete;
  RequestWindow& operator=(const RequestWindow&) = delete;
  ~RequestWindow();

  // Sends through `reactor` from now on, and makes the first request, so that a client that
  // cannot be built fails here. The age checks run while `owner` (which owns the window) lives.
  Status attach(std::shared_ptr<CurlReactor> reactor, std::weak_ptr<void> owner);

  // Told (with a cause) when the window is full and no request in it has been answered for
  // longer than this collector has been seen to take: it hangs. Once per hang; not before a
  // first answer.
  void on_hang(std::function<void(std::string_view cause)> hook) { on_hang_ = std::move(hook); }
  // Told of a request in flight that could not go out again after the window took it back
  // (libcurl out of memory): it ends with `failure` as its outcome.
  void on_failed_again(std::function<void(Slot&, const TransportFailure&)> hook) {
    on_failed_again_ = std::move(hook);
  }
  // No answer for this long to any request of a full window is a hang, or for four times the
  // longest answer of the last 30 s when that is longer.
  static constexpr std::chrono::milliseconds kHungAfter{1000};

  std::size_t max_in_flight() const { return max_in_flight_; }
  // Requests for events in flight; probes are not among them.
  std::size_t in_flight() const { return in_flight_; }
  bool full() const { return in_flight_ >= size_.size(); }
  // Woken whenever a request ends and its place is free.
  Waiters& room() { return room_; }
  // Woken when the last request in flight has ended.
  Waiters& drained() { return drained_; }

  // A request for the next event: a spare one, or a new one while the pool is smaller than the
  // window (never more are in flight). Null (with libcurl's code in `rc`) when a new one cannot
  // be made.
  Slot* take_slot(CURLcode& rc);
  // A slot taken and not started goes back.
  void give_back(Slot& s) { spare_slots_.push_back(&s); }
  // Sends the request of `s`, whose body now holds event `index` of `b`. Nothing when it is out;
  // otherwise why it could not start, to be ended with that as its outcome.
  std::optional<TransportFailure> start(Slot& s, Batch& b, std::size_t index);

  // The slot of a transfer that has ended in the reactor.
  static Slot& slot_of(CURL* handle) {
    Slot* s = nullptr;
    curl_easy_getinfo(handle, CURLINFO_PRIVATE, &s);
    return *s;
  }
  // The request of `s` has ended as `end` judged: the window sizes itself by it, counts it and
  // frees its place.
  void end(Slot& s, const Ending& end);
  // A probe has ended with `outcome`: an answer proves its connection.
  void end_probe(Slot& s, const Outcome& outcome);
  // For a stop at its deadline: ends every request in flight without a log line; the number of
  // events so dropped.
  std::size_t abandon();

 private:
  std::unique_ptr<Request> make_request(CURLcode& rc, bool probe = false);
  // While requests are out and the window adapts: checks their ages from time to time.
  void watch_ages();
  // Requests past the window's age limit are push-back; those still setting up a connection by
  // then show a collector that serves no more connections, and go out again on one it serves.
  void check_ages();
  void check_hang(Clock::time_point now);
  void limit_connections();
  void publish_size();
  void release(Slot& s);
  // Over plain HTTP: proves as many new connections as the events in flight could use.
  void probe_connections();
  void withdraw_probe(Slot& s);

  std::size_t max_in_flight_;
  TlsFiles tls_;
  UrlPtr url_;
  std::string url_error_;
  bool https_;
  // Over plain HTTP a request is written the moment its connection is made, so a connection the
  // collector leaves in its queue costs the event; each new one is proven first instead.
  bool probing_;
  ForwardStats& stats_;
  WindowSize size_;
  std::shared_ptr<CurlReactor> reactor_;
  std::weak_ptr<void> owner_;

  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot*> spare_slots_;
  std::vector<std::unique_ptr<Slot>> probes_;
  std::vector<Slot*> spare_probes_;
  std::size_t in_flight_ = 0;
  std::size_t probes_out_ = 0;
  Waiters room_;
  Waiters drained_;

  asio::steady_timer age_timer_;
  bool watching_ages_ = false;
  std::vector<Slot*> unserved_;  // reused by check_ages
  std::function<void(std::string_view)> on_hang_;
  std::function<void(Slot&, const TransportFailure&)> on_failed_again_;
  bool hang_told_ = false;
  std::chrono::nanoseconds longest_{0};  // the longest answer lately
  Clock::time_point longest_at_{};
  std::string hang_cause_;
  std::size_t connections_limit_ = 0;  // as last told to the reactor; 0: its own
};

}  // namespace orvane::forward
