#include "forward/tls_files.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "common/c_handle.hpp"
#include "common/file.hpp"
#include "forward/tls_handle.hpp"
#include "logging/log.hpp"

namespace orvane::forward {
namespace {

// A CA bundle of every authority there is is a few hundred KiB; certificates and keys are a few.
constexpr std::size_t kCaFileLimit = std::size_t{16} << 20;
constexpr std::size_t kPemFileLimit = std::size_t{1} << 20;

void free_certs(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
void free_infos(STACK_OF(X509_INFO) * s) { sk_X509_INFO_pop_free(s, X509_INFO_free); }
using Bio = CHandle<BIO, BIO_free>;
using CertPtr = CHandle<X509, X509_free>;
using KeyPtr = CHandle<EVP_PKEY, EVP_PKEY_free>;
using ChainPtr = CHandle<STACK_OF(X509), free_certs>;
using InfosPtr = CHandle<STACK_OF(X509_INFO), free_infos>;
using StorePtr = CHandle<X509_STORE, X509_STORE_free>;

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

// Every certificate of the bundle, in a store of their own: a bundle names many authorities, and
// the collector's may be any of them.
Result<StorePtr> read_ca_store(const std::string& text) {
  Bio bio = memory_bio(text);
  if (!bio) return Error("out of memory");
  const InfosPtr infos(PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
  if (!infos) return Error(openssl_reason("not a PEM file"));
  StorePtr store(X509_STORE_new());
  if (!store) return Error("out of memory");
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    X509* cert = sk_X509_INFO_value(infos.get(), i)->x509;
    if (cert == nullptr) continue;
    if (X509_STORE_add_cert(store.get(), cert) != 1) return Error(openssl_reason("out of memory"));
    ++added;
  }
  if (added == 0) return Error("no PEM certificate in it");
  return store;
}

// A client certificate and the chain after it, as a server wants them sent.
struct CertChain {
  CertPtr leaf;
  ChainPtr chain;
};

Result<CertChain> read_certificate(const std::string& text) {
  Bio bio = memory_bio(text);
  if (!bio) return Error("out of memory");
  CertChain c{CertPtr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)),
              ChainPtr(sk_X509_new_null())};
  if (!c.leaf) return Error(openssl_reason("no PEM certificate in it"));
  if (!c.chain) return Error("out of memory");
  while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    if (sk_X509_push(c.chain.get(), next) == 0) {
      X509_free(next);
      return Error("out of memory");
    }
  }
  ERR_clear_error();  // the end of the file, after the last certificate
  return c;
}

// Never asks anyone for a passphrase (OpenSSL's default would read one from the terminal): it
// notes that one was wanted and refuses.
int refuse_passphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

Result<KeyPtr> read_key(const std::string& text) {
  Bio bio = memory_bio(text);
  if (!bio) return Error("out of memory");
  bool asked = false;
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_passphrase, &asked));
  if (asked) return Error("the key is protected by a passphrase; the sensor needs it without one");
  if (!key) return Error(openssl_reason("no PEM private key could be read from it"));
  return key;
}

// What identifies one version of a file: a replaced file (a new inode) or a rewritten one (a new
// size or time) is read again.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

// The stamp of `path`; nothing (with errno's text in `cause`) when it cannot be looked at.
std::optional<Stamp> stamp_of(const std::string& path, std::string& cause) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    cause = std::strerror(errno);
    return std::nullopt;
  }
  const auto ns = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  return Stamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

Result<StorePtr> load_ca(const std::string& path) {
  const std::string context = "cannot use the CA file " + path;
  auto text = read_regular_file(path, kCaFileLimit, "a CA file");
  if (!text) return std::move(text).error().context(context);
  auto store = read_ca_store(*text);
  if (!store) return std::move(store).error().context(context);
  return store;
}

struct ClientPair {
  CertChain cert;
  KeyPtr key;
};

Result<ClientPair> load_pair(const std::string& cert_path, const std::string& key_path) {
  const std::string cert_context = "cannot use the client certificate " + cert_path;
  auto cert_text = read_regular_file(cert_path, kPemFileLimit, "a certificate file");
  if (!cert_text) return std::move(cert_text).error().context(cert_context);
  auto cert = read_certificate(*cert_text);
  if (!cert) return std::move(cert).error().context(cert_context);

  const std::string key_context = "cannot use the client key " + key_path;
  auto key_text = read_regular_file(key_path, kPemFileLimit, "a key file");
  if (!key_text) return std::move(key_text).error().context(key_context);
  auto key = read_key(*key_text);
  if (!key) return std::move(key).error().context(key_context);
  if (X509_check_private_key(cert->leaf.get(), key->get()) != 1) {
    return Error::with_cause(key_context,
                             "it is not the key of the client certificate " + cert_path);
  }
  return ClientPair{std::move(*cert), std::move(*key)};
}

std::string error_text(const Error& e) {
  std::string text;
  for (const auto& part : e.chain()) text += (text.empty() ? "" : ": ") + part;
  return text;
}

int on_ssl_context(CURL*, void* ssl_ctx, void* material) {
  apply_tls_material(static_cast<SSL_CTX*>(ssl_ctx), *static_cast<TlsMaterial*>(material));
  return CURLE_OK;
}

}  // namespace

// The files as last read good, and whether each still is. A file is looked at (one stat) for
// every new connection, and read again only when it changed; one warning when it goes bad, one
// line when it is good again. Used from libcurl's thread and the start-up check's at once.
class TlsMaterial {
 public:
  explicit TlsMaterial(const TlsFiles& files)
      : ca_file_(files.ca_file), cert_file_(files.client_cert), key_file_(files.client_key) {}

  // At start-up: every file read, or the error of the first that cannot be used.
  Status load() {
    const std::scoped_lock lock(mutex_);
    std::string ignored;
    if (ca_file_) {
      ca_stamp_ = stamp_of(*ca_file_, ignored);
      auto store = load_ca(*ca_file_);
      if (!store) return std::move(store).error();
      store_ = std::move(*store);
    }
    if (cert_file_ && key_file_) {
      cert_stamp_ = stamp_of(*cert_file_, ignored);
      key_stamp_ = stamp_of(*key_file_, ignored);
      auto pair = load_pair(*cert_file_, *key_file_);
      if (!pair) return std::move(pair).error();
      pair_ = std::move(*pair);
    }
    return {};
  }

  void apply(SSL_CTX* ctx) {
    const ErrorQueueGuard clear;
    const std::scoped_lock lock(mutex_);
    refresh();
    if (store_ && X509_STORE_up_ref(store_.get()) == 1) SSL_CTX_set_cert_store(ctx, store_.get());
    if (pair_.key) {
      SSL_CTX_use_certificate(ctx, pair_.cert.leaf.get());
      SSL_CTX_use_PrivateKey(ctx, pair_.key.get());
      SSL_CTX_set1_chain(ctx, pair_.cert.chain.get());
    }
  }

 private:
  void refresh() {
    if (ca_file_) refresh_ca();
    if (cert_file_ && key_file_) refresh_pair();
  }

  void refresh_ca() {
    std::string cause;
    const auto stamp = stamp_of(*ca_file_, cause);
    if (stamp && stamp == ca_stamp_) return;
    ca_stamp_ = stamp;
    if (stamp) {
      auto store = load_ca(*ca_file_);
      if (store) {
        store_ = std::move(*store);
        ca_bad_ = false;
        logging::event(logging::Level::Info, "the CA file was read again; new connections use it",
                       {{"path", logging::Quoted{*ca_file_}}});
        return;
      }
      cause = error_text(store.error());
    }
    // One warning when it goes bad; the last good authorities stay in use.
    if (std::exchange(ca_bad_, true)) return;
    logging::event(logging::Level::Warn,
                   "cannot read the CA file again; the last good one stays in use",
                   {{"path", logging::Quoted{*ca_file_}}, {"cause", logging::Quoted{cause}}});
  }

  void refresh_pair() {
    std::string cause;
    const auto cert_stamp = stamp_of(*cert_file_, cause);
    const auto key_stamp = cert_stamp ? stamp_of(*key_file_, cause) : std::nullopt;
    if (cert_stamp && key_stamp && cert_stamp == cert_stamp_ && key_stamp == key_stamp_) return;
    cert_stamp_ = cert_stamp;
    key_stamp_ = key_stamp;
    if (cert_stamp && key_stamp) {
      auto pair = load_pair(*cert_file_, *key_file_);
      if (pair) {
        pair_ = std::move(*pair);
        pair_bad_ = false;
        logging::event(
            logging::Level::Info,
            "the client certificate and key were read again; new connections use them",
            {{"cert", logging::Quoted{*cert_file_}}, {"key", logging::Quoted{*key_file_}}});
        return;
      }
      cause = error_text(pair.error());
    }
    if (std::exchange(pair_bad_, true)) return;
    logging::event(
        logging::Level::Warn,
        "cannot read the client certificate and key again; the last good pair stays in use",
        {{"cert", logging::Quoted{*cert_file_}},
         {"key", logging::Quoted{*key_file_}},
         {"cause", logging::Quoted{cause}}});
  }

  std::mutex mutex_;
  const std::optional<std::string> ca_file_;
  const std::optional<std::string> cert_file_;
  const std::optional<std::string> key_file_;
  std::optional<Stamp> ca_stamp_;
  std::optional<Stamp> cert_stamp_;
  std::optional<Stamp> key_stamp_;
  StorePtr store_;
  ClientPair pair_;
  bool ca_bad_ = false;
  bool pair_bad_ = false;
};

Result<TlsFilesCheck> check_tls_files(TlsFiles& files) {
  const ErrorQueueGuard clear;
  auto material = std::make_shared<TlsMaterial>(files);
  if (Status loaded = material->load(); !loaded) return std::move(loaded).error();
  files.material = std::move(material);
  TlsFilesCheck check;
  if (files.client_cert && files.client_key) {
    struct stat st {};
    check.key_readable_by_others =
        ::stat(files.client_key->c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0;
  }
  return check;
}

void apply_tls_material(SSL_CTX* ctx, TlsMaterial& material) { material.apply(ctx); }

CURLcode use_tls_files(CURL* handle, const TlsFiles& files) {
  // The system's store, when it is the one in use, is read again for each new connection, as the
  // operator's files are: an updated ca-certificates counts from the next connection on.
  CURLcode rc = curl_easy_setopt(handle, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  if (rc != CURLE_OK || !files.material) return rc;
  // The operator's authorities replace the system's, bundle and directory alike; verification
  // itself stays on.
  if (files.ca_file) {
    rc = curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  }
  if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
  if (rc == CURLE_OK) rc = curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, files.material.get());
  return rc;
}

}  // namespace orvane::forward
