#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "event/ebpf_event.hpp"
#include "forward/body.hpp"
#include "forward/response.hpp"
#include "forward/signature.hpp"
#include "forward/stats.hpp"
#include "forward/tls_files.hpp"

// Gate forwarding: every event of a flushed batch becomes its own signed POST to the collector.
namespace orvane::forward {

// How the forwarder sends; the defaults send one request at a time and hold nothing.
struct ForwarderOptions {
  // Requests open at once at most; 1 sends strictly one after another, in order.
  std::size_t max_in_flight = 1;
  // The window sizes itself to the collector, up to max_in_flight, instead of staying there.
  bool adaptive = false;
  // Events held in memory while the collector cannot be reached (their requests failed before
  // any byte left), to go out once it answers again; 0 drops each as it fails.
  std::size_t outage_hold = 0;
  // While the collector stays unreachable, its Warn repeats this often at most.
  std::chrono::milliseconds outage_reminder = std::chrono::minutes(1);
  // The operator's PEM files for TLS (see check_tls_files); libcurl reads them when it connects.
  TlsFiles tls = {};
  // Told of every "block" verdict (not "alert"), on the flushing thread, after its log line.
  BlockHook on_block = {};
};

class Forwarder {
 public:
  // The operation named `new`: a keyword in C++, hence the trailing underscore. Builds the HTTP
  // client (libcurl's multi interface, driven by the reactor behind `executor`, which must be the
  // thread that calls flush; 5-second limit per request; TLS verification on) and the signing
  // key. `gate_url` is kept as given: a URL that cannot work fails each request later. At most
  // `max_in_flight` requests are open at once; 1 sends strictly one after another.
  static Result<Forwarder> new_(const asio::any_io_executor& executor, std::string gate_url,
                                std::string hmac_secret, ForwarderOptions options);
  static Result<Forwarder> new_(const asio::any_io_executor& executor, std::string gate_url,
                                std::string hmac_secret, std::size_t max_in_flight = 1) {
    return new_(executor, std::move(gate_url), std::move(hmac_secret),
                ForwarderOptions{.max_in_flight = max_in_flight});
  }

  Forwarder(Forwarder&&) noexcept;
  Forwarder& operator=(Forwarder&&) noexcept;
  ~Forwarder();

  // Takes `event` for the next flush: the batching loop and the stop hand events over here.
  void add(event::EbpfEvent&& event) { buffer_.push_back(std::move(event)); }
  // Events taken and not flushed yet.
  std::size_t pending() const { return buffer_.size(); }

  // Takes every pending event and sends each as its own request. With
  // one request in flight at most, sends them in order, one at a time, and completes once the
  // last has ended (the batch's summary logged). With more, hands them to the window, waiting
  // while it is full, and completes once all have started; the summary comes when the batch's
  // last request ends. Failed requests are logged and count as success; the only error is an
  // event that cannot be encoded ("serialize event"), which also discards the rest of the batch.
  asio::awaitable<Status> flush();

  // Completes once no request is in flight and no event is held (at once when none is).
  asio::awaitable<void> idle();
  std::size_t in_flight() const;
  // Events whose request has ended, delivered or failed, since the start.
  Ended ended() const;
  // For a stop at its deadline: ends every request in flight at once, without a log line for
  // it, makes a running flush return without sending the rest of its batch, drops the pending
  // and the held events, and returns how many events were dropped so (in flight, not yet sent,
  // pending and held). Later flushes still work.
  std::size_t abandon();

  const std::string& gate_url() const;
  // Totals of the requests so far, for the metrics endpoint; readable from any thread.
  const ForwardStats& stats() const;

 private:
  struct Engine;
  explicit Forwarder(std::shared_ptr<Engine> engine);

  // Shared with the handlers of pending waits, which find it gone once the forwarder is.
  std::shared_ptr<Engine> engine_;
  std::vector<event::EbpfEvent> buffer_;
};

}  // namespace orvane::forward
