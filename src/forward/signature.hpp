#pragma once

#include <openssl/sha.h>

#include <cstddef>
#include <span>
#include <string_view>

#include "common/error.hpp"

namespace orvane::forward {

// Length of the signature text: 32 digest bytes as lower-case hexadecimal.
inline constexpr std::size_t kSignatureLength = 64;

// An HMAC-SHA256 key, set up once from the shared secret and reused for every body. The secret's
// bytes are the key as they stand (any length, empty included); keys over the 64-byte block are
// hashed first, as HMAC prescribes.
class SigningKey {
 public:
  static Result<SigningKey> new_(std::string_view secret);

  SigningKey(SigningKey&& other) noexcept;
  SigningKey& operator=(SigningKey&& other) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey();

 private:
  SigningKey() = default;
  // SHA-256 after the key's inner and outer pad blocks (RFC 2104): every body starts from a copy
  // of these, so signing costs no key set-up and no allocation.
  SHA256_CTX inner_{};
  SHA256_CTX outer_{};

  friend void sign_body(SigningKey& key, std::string_view body,
                        std::span<char, kSignatureLength> out);
};

// Writes the lower-case hex HMAC-SHA256 of `body` under `key` into `out`.
void sign_body(SigningKey& key, std::string_view body, std::span<char, kSignatureLength> out);

}  // namespace orvane::forward
