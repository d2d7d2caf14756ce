#pragma once

#include <functional>
#include <string>
#include <vector>

namespace orvane::test {

// Certificates made for a test by scripts/test-certs.sh, which the benchmarks use too.
struct Certificates {
  std::string cert;  // the server's certificate (PEM)
  std::string key;   // its private key (PEM)
  std::string ca;    // what a client must trust: the authority, or the certificate itself
};

// A certificate authority and a server certificate it issued for IP 127.0.0.1, written into
// `dir` (ca.pem, cert.pem, key.pem). Throws std::runtime_error, with openssl's words, on failure.
Certificates make_authority(const std::string& dir);

// A self-signed server certificate for the subject CN=`name` and the subjectAltName `alt_names`
// ("IP:127.0.0.1", "DNS:gate.example"), written into `dir` (cert.pem, key.pem). Throws
// std::runtime_error, with openssl's words, on failure.
Certificates make_self_signed(const std::string& dir, const std::string& name = "127.0.0.1",
                              const std::string& alt_names = "IP:127.0.0.1");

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
// trusts it. Throws std::runtime_error, with openssl's words, on failure.
void make_self_signed_files(const std::string& cert, const std::string& key,
                            const std::string& name,
                            const std::vector<std::string>& extensions = {});

}  // namespace orvane::test
