/*
 * Checks whether the collector can be reached by opening a connection, with the TLS handshake for
 * https, and sending no request. run_check does the work and returns nothing, or one failure that
 * pairs a reason with the setting to look at. check_collector runs it on the caller's thread;
 * CollectorCheck::start runs it on a thread of its own, passes the result to a callback, and its
 * destructor cancels and joins. A Probe on run_check's stack connects the libcurl and OpenSSL
 * callbacks to the check.
 */
#include "forward/collector_check.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <atomic>
#include <cctype>
#include <thread>

#include "common/url.hpp"
#include "forward/curl_handles.hpp"
#include "forward/gate_url.hpp"
#include "forward/tls_handle.hpp"

namespace orvane::forward {
namespace {

// Bounds the connect and handshake together. The refusal wait below comes on top, so a check can
// last about 5000 + 300 ms.
constexpr long kCheckTimeoutMs = 5000;
// After the handshake, how long to wait for the collector to refuse the connection (a TLS 1.3
// server judges the client's certificate after the client considers the handshake done).
constexpr int kRefusalWaitMs = 300;

struct Probe {
  TlsMaterial* material = nullptr;
  bool asked_for_certificate = false;  // the server asked and none was configured
  const std::atomic<bool>* cancel = nullptr;
};

// Called only when the server asks for a client certificate and none was set: noted, and the
// handshake goes on without one, as a request's would.
int on_certificate_request(SSL* ssl, X509**, EVP_PKEY**) {
  auto* probe = static_cast<Probe*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (probe != nullptr) probe->asked_for_certificate = true;
  return 0;
}

int on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  auto* probe = static_cast<Probe*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (probe->material != nullptr) apply_tls_material(ctx, *probe->material);
  // The certificate callback receives only the SSL, so it finds the probe through the context's
  // app data.
  SSL_CTX_set_app_data(ctx, probe);
  SSL_CTX_set_client_cert_cb(ctx, on_certificate_request);
  return CURLE_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* probe = static_cast<Probe*>(user);
  // A nonzero return makes curl_easy_perform end with CURLE_ABORTED_BY_CALLBACK. A null cancel, as
  // check_collector passes, means the check runs to its end.
  return probe->cancel != nullptr && probe->cancel->load() ? 1 : 0;
}

std::string url_setting(const std::string& gate_url) { return "--gate-url " + gate_url; }

std::string ca_setting(const TlsFiles& tls) {
  return tls.ca_file ? "--gate-ca-file " + *tls.ca_file
                     : "--gate-ca-file (unset: the system's CA store is used)";
}

// After the handshake: the collector's refusal, if it sends one at once.
std::optional<std::string> refusal_after_handshake(CURL* h) {
  curl_socket_t sock = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD) {
    return std::nullopt;
  }
  pollfd p{sock, POLLIN, 0};
  // A timeout (0) and a poll error (-1) both count as no refusal.
  if (poll(&p, 1, kRefusalWaitMs) <= 0) return std::nullopt;
  char buf[256];
  std::size_t n = 0;
  const CURLcode rc = curl_easy_recv(h, buf, sizeof buf, &n);
  if (rc == CURLE_OK && n == 0) return "the collector closed the connection after the handshake";
  // CURLE_AGAIN means the socket had bytes but none of them application data, as with a TLS 1.3
  // session ticket. That is no refusal.
  if (rc != CURLE_OK && rc != CURLE_AGAIN) return std::string(curl_easy_strerror(rc));
  return std::nullopt;
}

// The connection is made with gate_url, while the setting named in a failure carries shown_url.
std::optional<CheckFailure> run_check(const std::string& gate_url, const std::string& shown_url,
                                      const TlsFiles& tls, const std::atomic<bool>* cancel) {
  if (const auto problem = gate_url_problem(gate_url)) {
    return CheckFailure{std::string(*problem), url_setting(shown_url)};
  }
  const auto head = url::head(gate_url);
  std::string scheme(head ? head->scheme : std::string_view());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "https" && scheme != "http") {
    return CheckFailure{(head ? "unsupported scheme \"" + std::string(head->scheme) + "\""
                              : std::string("no scheme")) +
                            ": the URL must begin with https:// or http://",
                        url_setting(shown_url)};
  }
  const bool https = scheme == "https";
  EasyPtr handle(curl_easy_init());
  if (!handle) return CheckFailure{"out of memory", url_setting(shown_url)};
  CURL* h = handle.get();
  char error[CURL_ERROR_SIZE] = {};
  Probe probe{tls.material.get(), false, cancel};
  const std::string endpoint = event_endpoint_url(gate_url);
  // From here each option is set only if those before it succeeded, so rc holds the first error.
  CURLcode rc = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_URL, endpoint.c_str());
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // curl_easy_perform stops once connected and leaves the socket open, which
  // refusal_after_handshake needs to read from it.
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  // HTTP/1.1 only: the handshake is the same, and libcurl 7.88 crashes reading a connection
  // that ALPN made HTTP/2 after CONNECT_ONLY.
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kCheckTimeoutMs);
  // The check may run on a second thread, where libcurl must not use signals for its timeouts.
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Progress calls are off by default; without this on_progress would not run and a cancel would
  // go unnoticed.
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_XFERINFODATA, &probe);
  if (rc == CURLE_OK) rc = use_tls_files(h, tls);
  // libcurl keeps one such callback per handle, the last one set. Coming after use_tls_files makes
  // it on_ssl_context, which applies the TLS material itself.
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &probe);
  if (rc != CURLE_OK) return CheckFailure{curl_easy_strerror(rc), url_setting(shown_url)};

  rc = curl_easy_perform(h);
  // The error buffer is more specific than the code's general text but can be left empty.
  const std::string detail = error[0] != '\0' ? std::string(error) : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_OK:
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      return std::nullopt;  // cancelled: nobody waits for the answer
    case CURLE_PEER_FAILED_VERIFICATION: {
      // libcurl has one code for two failures. OpenSSL's own result separates them: a failed chain
      // points to the CA setting, a host name mismatch to the URL.
      long verify = 0;
      curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verify);
      // libcurl leaves "unspecified" when its own host name check failed before OpenSSL's
      // result was taken.
      if (verify != X509_V_OK && verify != X509_V_ERR_UNSPECIFIED) {
        return CheckFailure{
            "the collector's certificate is not issued by an authority the sensor trusts (" +
                std::string(X509_verify_cert_error_string(verify)) + ")",
            ca_setting(tls)};
      }
      return CheckFailure{"the collector's certificate is not for the URL's host: " + detail,
                          url_setting(shown_url)};
    }
    case CURLE_SSL_CACERT_BADFILE:
      return CheckFailure{detail, ca_setting(tls)};
    case CURLE_SSL_CERTPROBLEM:
      return CheckFailure{detail, "--gate-client-cert " + tls.client_cert.value_or("(unset)")};
    default:
      return CheckFailure{"cannot reach the collector: " + detail, url_setting(shown_url)};
  }
  // A server may ask for a certificate and still complete the handshake without one; this is
  // reported all the same. It comes before the refusal wait so that the missing certificate is
  // named, not just a closed connection.
  if (probe.asked_for_certificate) {
    return CheckFailure{"the collector asks for a client certificate and none is set",
                        "--gate-client-cert and --gate-client-key (unset)"};
  }
  // Plain http has no handshake after which a refusal could follow.
  if (https) {
    if (auto refused = refusal_after_handshake(h)) {
      return CheckFailure{
          "the collector refused the connection: " + *refused,
          tls.client_cert ? "--gate-client-cert " + *tls.client_cert : url_setting(shown_url)};
    }
  }
  return std::nullopt;
}

}  // namespace

struct CollectorCheck::State {
  // Atomic because the owner's thread sets it while the check's thread reads it.
  std::atomic<bool> cancel{false};
  std::thread thread;
};

std::optional<CheckFailure> check_collector(const std::string& gate_url,
                                            const std::string& shown_url, const TlsFiles& tls) {
  return run_check(gate_url, shown_url, tls, nullptr);
}

std::unique_ptr<CollectorCheck> CollectorCheck::start(
    std::string gate_url, std::string shown_url, TlsFiles tls,
    std::function<void(const std::optional<CheckFailure>&)> done) {
  auto state = std::make_shared<State>();
  // The thread holds a bare pointer to the state, which stays valid because the destructor joins
  // before state_ is released. done runs on this thread, so it must not destroy the
  // CollectorCheck: the destructor would then join its own thread.
  state->thread =
      std::thread([state = state.get(), gate_url = std::move(gate_url),
                   shown_url = std::move(shown_url), tls = std::move(tls), done = std::move(done)] {
        const auto found = run_check(gate_url, shown_url, tls, &state->cancel);
        // A cancelled run_check returns nothing, just as a successful one does, so the flag is
        // read again to keep done from taking a cancel for success.
        if (!state->cancel.load()) done(found);
      });
  return std::unique_ptr<CollectorCheck>(new CollectorCheck(std::move(state)));
}

CollectorCheck::CollectorCheck(std::shared_ptr<State> state) : state_(std::move(state)) {}

CollectorCheck::~CollectorCheck() {
  // Set before the join, so that a running transfer stops at its next progress call instead of
  // holding the destructor until the timeout.
  state_->cancel = true;
  if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace orvane::forward
