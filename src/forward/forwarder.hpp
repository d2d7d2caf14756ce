#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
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

class Forwarder {
 public:
  // The operation named `new`: a keyword in C++, hence the trailing underscore. Builds the HTTP
  // client (libcurl's multi interface, driven by the reactor behind `executor`, which must be the
  // thread that calls flush; 5-second limit per request; TLS verification on) and the signing
  // key. `gate_url` is kept as given: a URL that cannot work fails each request later. At most
  // `max_in_flight` requests are open at once; 1 sends strictly one after another. `tls` names
  // the operator's PEM files (see check_tls_files); libcurl reads them when it connects.
  static Result<Forwarder> new_(const asio::any_io_executor& executor, std::string gate_url,
                                std::string hmac_secret, std::size_t max_in_flight = 1,
                                TlsFiles tls = {});

  Forwarder(Forwarder&&) noexcept;
  Forwarder& operator=(Forwarder&&) noexcept;
  ~Forwarder();

  // Events waiting for the next flush; the batching loop appends here.
  std::vector<event::EbpfEvent> buffer;

  // Takes every buffered event, leaving `buffer` empty, and sends each as its own request. With
  // one request in flight at most, sends them in order, one at a time, and completes once the
  // last has ended (the batch's summary logged). With more, hands them to the window, waiting
  // while it is full, and completes once all have started; the summary comes when the batch's
  // last request ends. Failed requests are logged and count as success; the only error is an
  // event that cannot be encoded ("serialize event"), which also discards the rest of the batch.
  asio::awaitable<Status> flush();

  // Completes once no request is in flight (at once when none is).
  asio::awaitable<void> idle();
  std::size_t in_flight() const;
  // Events whose request got a whole HTTP answer (any status), since the start.
  std::uint64_t answered() const;
  // For a stop at its deadline: ends every request in flight at once, without a log line for
  // it, makes a running flush return without sending the rest of its batch, and returns how
  // many events were dropped so (in flight and not yet sent). Later flushes still work.
  std::size_t abandon();

  const std::string& gate_url() const;
  // Totals of the requests so far, for the metrics endpoint; readable from any thread.
  const ForwardStats& stats() const;

 private:
  struct Engine;
  explicit Forwarder(std::shared_ptr<Engine> engine);

  // Shared with the handlers of pending waits, which find it gone once the forwarder is.
  std::shared_ptr<Engine> engine_;
};

}  // namespace orvane::forward
