#include "forward/signature.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace orvane::forward {
namespace {

// The oldest queued OpenSSL error as text; the queue is emptied.
std::string openssl_error_text() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};

}  // namespace

void SigningKey::CtxDeleter::operator()(evp_mac_ctx_st* ctx) const { EVP_MAC_CTX_free(ctx); }

Result<SigningKey> SigningKey::new_(std::string_view secret) {
  std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return Error::with_cause("HMAC-SHA256 set-up failed", openssl_error_text());
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac.get());
  if (ctx == nullptr) return Error::with_cause("HMAC-SHA256 set-up failed", openssl_error_text());
  SigningKey key(ctx);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  // A null key pointer means "no key" to OpenSSL, so an empty secret still needs a real pointer.
  static const unsigned char kEmpty = 0;
  const auto* bytes =
      secret.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(secret.data());
  if (EVP_MAC_init(ctx, bytes, secret.size(), params) != 1) {
    return Error::with_cause("HMAC-SHA256 set-up failed", openssl_error_text());
  }
  return key;
}

void sign_body(SigningKey& key, std::string_view body, std::span<char, kSignatureLength> out) {
  EVP_MAC_CTX* ctx = key.ctx_.get();
  unsigned char digest[32];
  std::size_t length = 0;
  // A null key re-initialises the context with the key it already holds.
  const bool ok =
      EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1 &&
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(body.data()), body.size()) == 1 &&
      EVP_MAC_final(ctx, digest, &length, sizeof digest) == 1 && length == sizeof digest;
  if (!ok) {
    // Only a broken OpenSSL gets here once the key is set up; no signature can be made at all.
    const std::string text = "HMAC-SHA256 failed: " + openssl_error_text() + "\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    std::abort();
  }
  constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < sizeof digest; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
}

}  // namespace orvane::forward
