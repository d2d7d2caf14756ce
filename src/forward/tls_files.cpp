#include "forward/tls_files.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <memory>
#include <string_view>

#include "common/file.hpp"

namespace orvane::forward {
namespace {

// A CA bundle of every authority there is is a few hundred KiB; certificates and keys are a few.
constexpr std::size_t kCaFileLimit = std::size_t{16} << 20;
constexpr std::size_t kPemFileLimit = std::size_t{1} << 20;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct InfoStackFree {
  void operator()(STACK_OF(X509_INFO) * s) const { sk_X509_INFO_pop_free(s, X509_INFO_free); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// Leaves OpenSSL's error queue empty whatever happens: libcurl reads it after its own calls
// and must not find our leftovers there.
struct ErrorQueueGuard {
  ~ErrorQueueGuard() { ERR_clear_error(); }
};

// Why OpenSSL failed, taken from its error queue (which this empties): a fault of the PEM text
// (a damaged block) or of what it encodes, in OpenSSL's words; `nothing_found` when it found no
// block of the kind it looked for, or has nothing more telling to say.
std::string openssl_reason(std::string_view nothing_found) {
  const char* pem_fault = nullptr;
  const char* content_fault = nullptr;
  while (const unsigned long code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    if (reason == nullptr) continue;
    if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) != PEM_R_NO_START_LINE) {
      if (pem_fault == nullptr) pem_fault = reason;
    } else if (ERR_GET_LIB(code) == ERR_LIB_ASN1 && content_fault == nullptr) {
      content_fault = reason;
    }
  }
  if (pem_fault != nullptr) return pem_fault;
  if (content_fault != nullptr) return content_fault;
  return std::string(nothing_found);
}

Bio memory_bio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

Status check_ca_file(const std::string& text) {
  Bio bio = memory_bio(text);
  if (!bio) return Error("out of memory");
  const std::unique_ptr<STACK_OF(X509_INFO), InfoStackFree> infos(
      PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
  if (!infos) return Error(openssl_reason("not a PEM file"));
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    if (sk_X509_INFO_value(infos.get(), i)->x509 != nullptr) return {};
  }
  return Error("no PEM certificate in it");
}

Result<std::unique_ptr<X509, X509Free>> read_certificate(const std::string& text) {
  Bio bio = memory_bio(text);
  if (!bio) return Error("out of memory");
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return Error(openssl_reason("no PEM certificate in it"));
  return cert;
}

// Never asks anyone for a passphrase (OpenSSL's default would read one from the terminal): it
// notes that one was wanted and refuses.
int refuse_passphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

Result<std::unique_ptr<EVP_PKEY, KeyFree>> read_key(const std::string& text) {
  Bio bio = memory_bio(text);
  if (!bio) return Error("out of memory");
  bool asked = false;
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_passphrase, &asked));
  if (asked) return Error("the key is protected by a passphrase; the sensor needs it without one");
  if (!key) return Error(openssl_reason("no PEM private key could be read from it"));
  return key;
}

}  // namespace

Result<TlsFilesCheck> check_tls_files(const TlsFiles& files) {
  const ErrorQueueGuard clear;
  TlsFilesCheck check;
  if (files.ca_file) {
    const std::string context = "cannot use the CA file " + *files.ca_file;
    auto text = read_regular_file(*files.ca_file, kCaFileLimit, "a CA file");
    if (!text) return std::move(text).error().context(context);
    if (Status parsed = check_ca_file(*text); !parsed)
      return std::move(parsed).error().context(context);
  }
  if (!files.client_cert || !files.client_key) return check;

  const std::string cert_context = "cannot use the client certificate " + *files.client_cert;
  auto cert_text = read_regular_file(*files.client_cert, kPemFileLimit, "a certificate file");
  if (!cert_text) return std::move(cert_text).error().context(cert_context);
  auto cert = read_certificate(*cert_text);
  if (!cert) return std::move(cert).error().context(cert_context);

  const std::string key_context = "cannot use the client key " + *files.client_key;
  auto key_text = read_regular_file(*files.client_key, kPemFileLimit, "a key file");
  if (!key_text) return std::move(key_text).error().context(key_context);
  auto key = read_key(*key_text);
  if (!key) return std::move(key).error().context(key_context);
  if (X509_check_private_key(cert->get(), key->get()) != 1) {
    return Error::with_cause(key_context,
                             "it is not the key of the client certificate " + *files.client_cert);
  }
  struct stat st {};
  check.key_readable_by_others =
      ::stat(files.client_key->c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0;
  return check;
}

}  // namespace orvane::forward
