#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"

// The PEM files an operator gives for TLS to the collector. Read and checked at start-up, so that
// a wrong one stops the sensor before anything is attached; then read again whenever one changes,
// so that a renewed certificate or a rotated authority is used by the next new connection
// without a restart, and a file that goes missing or stops parsing costs nothing but a warning.
namespace orvane::forward {

class TlsMaterial;

struct TlsFiles {
  // Authorities trusted for the collector in place of the system's store.
  std::optional<std::string> ca_file{};
  // A client certificate (with its chain, if any) and its private key, for a collector that
  // asks for one; both or neither.
  std::optional<std::string> client_cert{};
  std::optional<std::string> client_key{};
  // What was last read good of them, shared by every copy; made by check_tls_files.
  std::shared_ptr<TlsMaterial> material{};
};

// What the check found that deserves a word but does not stop the sensor.
struct TlsFilesCheck {
  bool key_readable_by_others = false;
};

// Reads and parses every file given: the CA file must hold at least one PEM certificate (every
// one in it is trusted), the client certificate file a PEM certificate, and the key file a PEM
// private key without a passphrase that belongs to that certificate. The error names the file
// ("cannot use the client key /etc/orvane-sensor/client.key") with the reason as its cause. On
// success `files.material` holds what was read, for every connection made later.
Result<TlsFilesCheck> check_tls_files(TlsFiles& files);

}  // namespace orvane::forward
