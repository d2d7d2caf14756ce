#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "forward/tls_files.hpp"

// One look at the collector at start-up, the way each request will reach it (name resolution,
// connection, TLS handshake with the operator's files), sending nothing: a mistake in the
// settings shows once, at start, naming the setting behind it, rather than in every event's
// failure. The collector may simply be down: nothing here stops the sensor.
namespace orvane::forward {

struct CheckFailure {
  std::string cause;    // what went wrong, in the operator's terms
  std::string setting;  // the setting to look at: "--gate-ca-file /etc/orvane-sensor/ca.pem"
};

class CollectorCheck {
 public:
  // Starts the check on a thread of its own; `done` is called there, once, with nothing when the
  // collector could be reached, or what failed. `tls` as given to the forwarder; `shown_url` is
  // the URL as it may be written (its password hidden).
  static std::unique_ptr<CollectorCheck> start(
      std::string gate_url, std::string shown_url, TlsFiles tls,
      std::function<void(const std::optional<CheckFailure>&)> done);
  // Ends a check still running at once (without calling `done`) and joins its thread.
  ~CollectorCheck();
  CollectorCheck(const CollectorCheck&) = delete;
  CollectorCheck& operator=(const CollectorCheck&) = delete;

  struct State;

 private:
  explicit CollectorCheck(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// What a check of `gate_url` with `tls` finds, on the calling thread (5 s at most).
std::optional<CheckFailure> check_collector(const std::string& gate_url,
                                            const std::string& shown_url, const TlsFiles& tls);

}  // namespace orvane::forward
