#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture/event.hpp"
#include "common/error.hpp"
#include "forward/body.hpp"
#include "forward/response.hpp"
#include "forward/signature.hpp"
#include "forward/stats.hpp"

// Gate forwarding: every event of a flushed batch becomes its own signed POST to the collector.
namespace orvane::forward {

class Forwarder {
 public:
  // The operation named `new`: a keyword in C++, hence the trailing underscore. Builds the HTTP
  // client (one reused libcurl handle, 5-second limit per request, TLS verification on) and the
  // signing key. `gate_url` is kept as given: a URL that cannot work fails each request later.
  static Result<Forwarder> new_(std::string gate_url, std::string hmac_secret);

  Forwarder(Forwarder&&) noexcept;
  Forwarder& operator=(Forwarder&&) noexcept;
  ~Forwarder();

  // Events waiting for the next flush; the batching loop appends here.
  std::vector<capture::EbpfEvent> buffer;

  // Sends every buffered event, in order and one at a time, and leaves `buffer` empty. Failed
  // requests are logged and count as success; the only error is an event that cannot be encoded
  // ("serialize event"), which also discards the rest of the batch. Blocks until done.
  Status flush();

  // Events whose request got an HTTP answer (any status), since the start.
  std::uint64_t answered() const { return answered_; }
  // For a stop at its deadline: drops what is in flight and returns how many events that was.
  // A flush here blocks until its batch is done, so when the caller runs, nothing is in flight.
  std::size_t abandon() { return 0; }

  const std::string& gate_url() const { return gate_url_; }
  // Totals of the requests so far, for the metrics endpoint; readable from any thread.
  const ForwardStats& stats() const { return *stats_; }

 private:
  struct Client;
  Forwarder(std::unique_ptr<Client> client, std::string gate_url, SigningKey key);
  Outcome send();

  std::unique_ptr<Client> client_;  // on the heap: libcurl keeps pointers into it
  std::string gate_url_;
  SigningKey key_;                         // holds the secret, set up once
  std::vector<capture::EbpfEvent> batch_;  // the batch in flight; its storage is swapped back
  std::uint64_t answered_ = 0;
  // On the heap: atomics do not move, and readers elsewhere hold on to it.
  std::unique_ptr<ForwardStats> stats_ = std::make_unique<ForwardStats>();
};

}  // namespace orvane::forward
