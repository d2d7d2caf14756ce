#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orvane::test {

// Where libcurl looks for trusted authorities by default.
inline constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// Writes to `path` the system's CA bundle followed by the PEM file `extra`.
void write_bundle_with(const std::string& path, const std::string& extra);

// Runs `fn` on a thread of its own whose mount namespace is private and shows `bundle` in place
// of the system's CA bundle: what `bundle` adds is trusted by nothing else, in this process or
// outside it, and nothing needs undoing. A thread rather than a forked child, because a child of
// a process with threads may find a lock (the allocator's, under a sanitizer) held for ever.
// Returns `fn`'s result; 121 to 123 when the namespace cannot be set up (not root).
int run_trusting(const std::string& bundle, const std::function<int()>& fn);

// Makes a self-signed certificate `cert` (PEM, valid one day) for the common name `name`, with
// its unencrypted EC key `key`, and the X.509 extensions given ("subjectAltName=IP:127.0.0.1",
// "extendedKeyUsage=clientAuth"). Such a certificate is its own authority: trusting the file
// trusts it. Throws std::runtime_error when openssl fails.
void make_self_signed(const std::string& cert, const std::string& key, const std::string& name,
                      const std::vector<std::string>& extensions = {});

}  // namespace orvane::test
