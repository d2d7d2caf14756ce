#pragma once

#include <curl/curl.h>
#include <openssl/ssl.h>

#include "forward/tls_files.hpp"

// How the operator's TLS files reach libcurl: not by path, which libcurl would read on its own
// terms (its CA store is kept for a day; a file gone or broken fails every connection), but
// from the last good contents, handed to each new connection's TLS context.
namespace orvane::forward {

// Sets `handle` up for `files`: a new connection takes the files' current contents (re-read
// first if one changed); without a CA file the system's store is read again for each new
// connection rather than kept for a day.
CURLcode use_tls_files(CURL* handle, const TlsFiles& files);

// Puts the current contents of `material` (re-read first if a file changed) into `ctx`.
void apply_tls_material(SSL_CTX* ctx, TlsMaterial& material);

}  // namespace orvane::forward
