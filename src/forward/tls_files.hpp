#pragma once

#include <optional>
#include <string>

#include "common/error.hpp"

// The PEM files an operator gives for TLS to the collector, read and checked once at start-up so
// that a wrong one stops the sensor before anything is attached, instead of failing every request.
namespace orvane::forward {

struct TlsFiles {
  // Authorities trusted for the collector in place of the system's store.
  std::optional<std::string> ca_file{};
  // A client certificate and its private key, for a collector that asks for one; both or neither.
  std::optional<std::string> client_cert{};
  std::optional<std::string> client_key{};
};

// What the check found that deserves a word but does not stop the sensor.
struct TlsFilesCheck {
  bool key_readable_by_others = false;
};

// Reads and parses every file given, as the HTTP client reads them when it connects: the CA file
// must hold at least one PEM certificate, the client certificate file a PEM certificate, and the
// key file a PEM private key without a passphrase that belongs to that certificate. The error
// names the file ("cannot use the client key /etc/orvane-sensor/client.key") with the reason as
// its cause.
Result<TlsFilesCheck> check_tls_files(const TlsFiles& files);

}  // namespace orvane::forward
