// OpenSSL 3 marks its SHA-256 block interface deprecated, but every 3.x release has it, and it is
// the only interface whose state can be copied without an allocation: the EVP digest and MAC
// contexts allocate twice on every re-initialisation. HMAC itself is RFC 2104 over it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "forward/signature.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstdint>
#include <utility>

#include "common/hex.hpp"

namespace orvane::forward {
namespace {

constexpr std::size_t kBlock = 64;

SHA256_CTX pad_state(const unsigned char (&key)[kBlock], unsigned char pad) {
  unsigned char block[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) block[i] = key[i] ^ pad;
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, block, kBlock);
  OPENSSL_cleanse(block, sizeof block);
  return ctx;
}

}  // namespace

Result<SigningKey> SigningKey::new_(std::string_view secret) {
  unsigned char key[kBlock] = {};
  if (secret.size() > kBlock) {
    SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), key);
  } else {
    for (std::size_t i = 0; i < secret.size(); ++i) key[i] = static_cast<unsigned char>(secret[i]);
  }
  SigningKey k;
  k.inner_ = pad_state(key, 0x36);
  k.outer_ = pad_state(key, 0x5c);
  OPENSSL_cleanse(key, sizeof key);
  return k;
}

SigningKey::SigningKey(SigningKey&& other) noexcept : inner_(other.inner_), outer_(other.outer_) {
  OPENSSL_cleanse(&other.inner_, sizeof other.inner_);
  OPENSSL_cleanse(&other.outer_, sizeof other.outer_);
}

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  if (this != &other) {
    inner_ = other.inner_;
    outer_ = other.outer_;
    OPENSSL_cleanse(&other.inner_, sizeof other.inner_);
    OPENSSL_cleanse(&other.outer_, sizeof other.outer_);
  }
  return *this;
}

// The pad states are as good as the secret itself.
SigningKey::~SigningKey() {
  OPENSSL_cleanse(&inner_, sizeof inner_);
  OPENSSL_cleanse(&outer_, sizeof outer_);
}

void sign_body(SigningKey& key, std::string_view body, std::span<char, kSignatureLength> out) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx = key.inner_;
  SHA256_Update(&ctx, body.data(), body.size());
  SHA256_Final(digest, &ctx);
  ctx = key.outer_;
  SHA256_Update(&ctx, digest, sizeof digest);
  SHA256_Final(digest, &ctx);
  for (std::size_t i = 0; i < sizeof digest; ++i) hex::write_byte(&out[2 * i], digest[i]);
}

}  // namespace orvane::forward
