#include "signature.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace devgate {

// OpenSSL's one-shot HMAC, not the sensor's incremental signer.
bool signature_matches(const std::string& secret, const std::string& body, std::string_view given) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  static const unsigned char kEmpty = 0;
  const void* key = secret.empty() ? static_cast<const void*>(&kEmpty) : secret.data();
  if (HMAC(EVP_sha256(), key, static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest,
           &length) == nullptr) {
    return false;
  }
  char expected[2 * EVP_MAX_MD_SIZE];
  constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    expected[2 * i] = kHex[digest[i] >> 4];
    expected[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  // Same length first (a public fact), then a comparison whose time does not depend on the bytes.
  return given.size() == 2 * length && CRYPTO_memcmp(expected, given.data(), given.size()) == 0;
}

}  // namespace devgate
