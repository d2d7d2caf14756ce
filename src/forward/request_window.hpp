#pragma once

#include <curl/curl.h>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/wake.hpp"
#include "event/ebpf_event.hpp"
#include "forward/answer.hpp"
#include "forward/curl_handles.hpp"
#include "forward/outage_hold.hpp"
#include "forward/reactor.hpp"
#include "forward/request.hpp"
#include "forward/response.hpp"
#include "forward/signature.hpp"
#include "forward/stats.hpp"
#include "forward/tls_files.hpp"
#include "forward/window_size.hpp"

// The window of requests: the batches a flush hands out, the requests in flight (never more than
// the window's size), and what ends them: an answer, a failure, or a stop that gives up. It also
// sizes itself by how they end. Private to the module.
namespace orvane::forward {

// The events of one flush, kept until the last of their requests has ended.
struct Batch {
  std::vector<event::EbpfEvent> events;
  Counters counters;
  std::size_t next = 0;  // events handed to requests so far
  std::size_t open = 0;  // requests started and not ended
  bool summary = true;   // false once the batch was cut short: no "flush complete" for it
  bool held = false;     // the events held through an outage, sent when the collector is back
  OutageFigures outage;  // with `held`: that outage's figures, as it ended
  bool spare = false;    // back among the spares
  bool done() const { return next == events.size() && open == 0; }
};

// Coroutines waiting for something: woken all at once.
class Waiters {
 public:
  template <typename Token>
  auto wait(Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code)>(
        [this](auto handler) { waiting_.push_back(make_wake(std::move(handler), room_)); }, token);
  }
  void notify() {
    if (waiting_.empty()) return;
    std::vector<Wake> woken;
    woken.swap(waiting_);
    for (auto& w : woken) w();
    // Keeps the storage: the next wait appends without allocating.
    if (waiting_.empty()) {
      woken.clear();
      waiting_.swap(woken);
    }
  }

 private:
  std::vector<Wake> waiting_;
  std::shared_ptr<WakeRoom> room_ = make_wake_room();
};

class RequestWindow {
 public:
  using Clock = std::chrono::steady_clock;

  // A request and what the window knows of it while it is in flight.
  struct Slot {
    std::unique_ptr<Request> request;
    Batch* batch = nullptr;  // while in flight
    std::size_t index = 0;   // of its event in the batch
    Clock::time_point started;
    bool try_of_outage = false;  // sent to see whether an unreachable collector is back
    WindowSize::Ticket ticket = 0;
    bool aged = false;  // already push-back for its age
  };

  struct Setup {
    std::size_t max_in_flight = 1;
    bool adaptive = false;
    TlsFiles tls = {};
    SigningKey key;
    BlockHook on_block = {};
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
  // No answer for this long to any request of a full window is a hang, or for four times the
  // longest answer of the last 30 s when that is longer.
  static constexpr std::chrono::milliseconds kHungAfter{1000};

  std::size_t max_in_flight() const { return max_in_flight_; }
  std::size_t in_flight() const { return in_flight_; }
  bool full() const { return in_flight_ >= size_.size(); }
  // Events whose request got a whole HTTP answer (any status), since the start.
  std::uint64_t answered() const { return answered_; }
  // Woken whenever a request ends and its place is free.
  Waiters& room() { return room_; }
  // Woken when the last request in flight has ended.
  Waiters& drained() { return drained_; }

  // A batch from the spares, emptied. The batch a running flush hands out is `flushing`.
  Batch& take_batch();
  Batch* flushing = nullptr;
  // Once every request of `b` has ended: its summary, and back to the spares.
  void batch_step(Batch& b);
  // An event that fails without a request of its own: logged and counted as a transport
  // failure, `why` its cause.
  void fail_alone(const event::EbpfEvent& e, Counters& counters, std::string_view why);
  // Encodes and signs the event at `index` of `b` into a request and sends it; the encoding's
  // failure otherwise, with nothing sent.
  Status send(Batch& b, std::size_t index, bool try_of_outage = false);

  // The request whose transfer has ended in the reactor.
  Slot& slot_of(CURL* handle);
  // What the end of the request of `s` says of the collector's load, for the window's size.
  void size_by(const Slot& s, const Outcome& result, Delivery delivery, CURLcode rc);
  // The request's outcome is known: classify and log it, and free its place.
  RequestOutcome end(Slot& s, const Outcome& result);
  // Frees the place of a request whose event went elsewhere (the hold) without an outcome.
  void release(Slot& s);
  // For a stop at its deadline: cuts the running flush short and ends every request in flight
  // without a log line; the number of events so dropped.
  std::size_t abandon();

 private:
  // A request for the next event: a spare one, or a new one while the pool is smaller than the
  // window (never more are in flight). Null when a new one cannot be made.
  Slot* take_slot(CURLcode& rc);
  std::unique_ptr<Request> make_request(CURLcode& rc);
  void start(Slot& s, Batch& b, std::size_t index);
  // While requests are out and the window adapts: checks their ages from time to time.
  void watch_ages();
  // Requests past the window's age limit are push-back; those still setting up a connection by
  // then show a collector that serves no more connections, and go out again on one it serves.
  void check_ages();
  void check_hang(Clock::time_point now);
  void limit_connections();
  void publish_size();

  std::size_t max_in_flight_;
  TlsFiles tls_;
  SigningKey key_;
  BlockHook on_block_;
  // Reads the answers of this window's requests, keeping its room from one to the next.
  AnswerReader answers_;
  UrlPtr url_;
  std::string url_error_;
  bool https_;
  ForwardStats& stats_;
  WindowSize size_;
  std::shared_ptr<CurlReactor> reactor_;
  std::weak_ptr<void> owner_;

  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot*> spare_slots_;
  std::vector<std::unique_ptr<Batch>> batches_;
  std::vector<Batch*> spare_batches_;
  std::size_t in_flight_ = 0;
  std::uint64_t answered_ = 0;
  Waiters room_;
  Waiters drained_;

  asio::steady_timer age_timer_;
  bool watching_ages_ = false;
  std::vector<Slot*> unserved_;  // reused by check_ages
  std::function<void(std::string_view)> on_hang_;
  bool hang_told_ = false;
  std::chrono::nanoseconds longest_{0};  // the longest answer lately
  Clock::time_point longest_at_{};
  std::string hang_cause_;
  std::size_t connections_limit_ = 0;  // as last told to the reactor; 0: its own
};

}  // namespace orvane::forward
