#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "common/error.hpp"

// OpenSSL's MAC context, kept opaque here.
struct evp_mac_ctx_st;

namespace orvane::forward {

// Length of the signature text: 32 digest bytes as lower-case hexadecimal.
inline constexpr std::size_t kSignatureLength = 64;

// An HMAC-SHA256 key, set up once from the shared secret and reused for every body. The secret's
// bytes are the key as they stand (any length, empty included); keys over the 64-byte block are
// hashed first, as HMAC prescribes.
class SigningKey {
 public:
  static Result<SigningKey> new_(std::string_view secret);

 private:
  struct CtxDeleter {
    void operator()(evp_mac_ctx_st* ctx) const;
  };
  explicit SigningKey(evp_mac_ctx_st* ctx) : ctx_(ctx) {}
  std::unique_ptr<evp_mac_ctx_st, CtxDeleter> ctx_;

  friend void sign_body(SigningKey& key, std::string_view body,
                        std::span<char, kSignatureLength> out);
};

// Writes the lower-case hex HMAC-SHA256 of `body` under `key` into `out`. The key is only
// re-initialised, not rebuilt, so signing allocates nothing of its own.
void sign_body(SigningKey& key, std::string_view body, std::span<char, kSignatureLength> out);

}  // namespace orvane::forward
