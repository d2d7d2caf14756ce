#pragma once

#include <functional>
#include <string>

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

}  // namespace orvane::test
