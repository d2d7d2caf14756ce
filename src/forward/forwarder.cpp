#include "forward/forwarder.hpp"

#include <curl/curl.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "forward/gate_url.hpp"

namespace orvane::forward {
namespace {

constexpr long kRequestTimeoutMs = 5000;
// A verdict is a few dozen bytes; a larger answer is treated as unreadable rather than held.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;
constexpr std::string_view kSignatureHeader = "X-Orvane-Signature: ";

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

Error build_failure(std::string_view text) {
  return Error(std::string("libcurl client build failed: ").append(text));
}

}  // namespace

struct Forwarder::Client {
  // Declared before the handle so the handle, which points at them, goes first.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::unique_ptr<CURLU, UrlDeleter> url;  // null when the endpoint URL does not parse
  std::string url_error;                   // why it does not
  std::unique_ptr<CURL, EasyDeleter> handle;
  // Runs each transfer and keeps the connection between them; goes before the handle, which is
  // never left in it between requests.
  std::unique_ptr<CURLM, MultiDeleter> multi;
  char* signature = nullptr;  // the 64 signature characters inside the header list
  char error[CURL_ERROR_SIZE] = {};
  std::string body;  // the request body, reused
  int attempts = 0;  // of the current request
  bool second_attempt_refused = false;
  std::string answer;  // the 2xx response body, reused
  bool answer_too_large = false;
  std::string failure;  // the transport failure text, reused

  // The body goes out with the headers, in one send (CURLOPT_POSTFIELDS). When a kept-alive
  // connection closes without an answer, libcurl makes a second attempt on a fresh connection.
  // Once any byte of the request has left, the collector may have taken the event, so that
  // attempt is refused and the event fails like any other: each event is tried once. A request
  // of which nothing left (the connection was found dead on sending) may start over.
  static int on_prereq(void* user, char*, char*, int, int) {
    auto& client = *static_cast<Client*>(user);
    if (client.attempts++ == 0) return CURL_PREREQFUNC_OK;
    long sent = 0;
    curl_easy_getinfo(client.handle.get(), CURLINFO_REQUEST_SIZE, &sent);
    if (sent == 0) return CURL_PREREQFUNC_OK;
    client.second_attempt_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }

  // Keeps the body of a 2xx response only. Any other answer is not read: the transfer stops at
  // its first body bytes (the outcome is already decided by the status).
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& client = *static_cast<Client*>(user);
    const std::size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(client.handle.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) return CURL_WRITEFUNC_ERROR;
    if (client.answer.size() + n > kMaxAnswerBytes) {
      client.answer_too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    client.answer.append(data, n);
    return n;
  }
};

Forwarder::Forwarder(std::unique_ptr<Client> client, std::string gate_url, SigningKey key)
    : client_(std::move(client)), gate_url_(std::move(gate_url)), key_(std::move(key)) {}

Forwarder::Forwarder(Forwarder&&) noexcept = default;
Forwarder& Forwarder::operator=(Forwarder&&) noexcept = default;
Forwarder::~Forwarder() = default;

Result<Forwarder> Forwarder::new_(std::string gate_url, std::string hmac_secret) {
  // Once per process, before the first handle; later calls see the first result.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return build_failure(curl_easy_strerror(global));

  auto key = SigningKey::new_(hmac_secret);
  if (!key) return build_failure(describe(key.error()));

  auto client = std::make_unique<Client>();
  client->handle.reset(curl_easy_init());
  if (!client->handle) return build_failure("curl_easy_init returned no handle");
  client->multi.reset(curl_multi_init());
  if (!client->multi) return build_failure("curl_multi_init returned no handle");

  // The signature header is written once with a placeholder and its value overwritten in place
  // for each event, so the per-event path builds no header list.
  const std::string signature_line =
      std::string(kSignatureHeader) + std::string(kSignatureLength, '0');
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  client->headers.reset(list);
  if (list == nullptr || curl_slist_append(list, signature_line.c_str()) == nullptr) {
    return build_failure(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  }
  client->signature = list->next->data + kSignatureHeader.size();

  CURL* h = client->handle.get();
  CURLcode rc = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, client->error);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  // Without this libcurl ignores and restores SIGPIPE around every request: six sigaction calls
  // per event, the largest part of its system calls. Nothing changes for the process: on Linux
  // libcurl sends with MSG_NOSIGNAL, TLS included (its OpenSSL layer writes through the same
  // send), and name resolution runs on libcurl's resolver thread, not on alarm().
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Only HTTP(S) URLs are collector URLs; any other scheme must fail before sending anything.
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_POST, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Client::on_prereq);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_PREREQDATA, client.get());
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Client::on_body);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEDATA, client.get());
  if (rc != CURLE_OK) return build_failure(curl_easy_strerror(rc));

  // The URL is parsed once here, strictly: without a scheme libcurl would guess "http" and send
  // the event somewhere. A URL that does not parse is not an error yet; every request made with
  // it fails instead. The base URL must parse on its own too: libcurl skips the slashes after
  // the scheme, so "http://" followed by "/kernel-event" reads as a host named "kernel-event".
  const std::string endpoint = event_endpoint_url(gate_url);
  client->url.reset(curl_url());
  if (!client->url) return build_failure(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  CURLUcode uc = curl_url_set(client->url.get(), CURLUPART_URL, gate_url.c_str(), 0);
  if (uc == CURLUE_OK) uc = curl_url_set(client->url.get(), CURLUPART_URL, endpoint.c_str(), 0);
  const std::optional<std::string_view> problem = gate_url_problem(gate_url);
  if (uc != CURLUE_OK || problem) {
    client->url.reset();
    client->url_error = std::string(curl_easy_strerror(CURLE_URL_MALFORMAT))
                            .append(": ")
                            .append(uc != CURLUE_OK ? curl_url_strerror(uc) : *problem);
  } else if (rc = curl_easy_setopt(h, CURLOPT_CURLU, client->url.get()); rc != CURLE_OK) {
    return build_failure(curl_easy_strerror(rc));
  }

  return Forwarder(std::move(client), std::move(gate_url), std::move(key).value());
}

namespace {

// One request through the client's multi handle, to its end (libcurl's 5-second limit bounds
// it). curl_easy_perform does the same with a multi handle of its own, but first polls that
// handle's wake-up socket before every transfer: a system call per event that serves nothing
// here, where nothing wakes a transfer from outside.
CURLcode transfer(CURLM* multi, CURL* handle) {
  auto failed = [](CURLMcode mc) {
    return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
  };
  if (const CURLMcode mc = curl_multi_add_handle(multi, handle); mc != CURLM_OK) return failed(mc);
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      result = failed(mc);
      break;
    }
    int queued = 0;
    if (const CURLMsg* msg = curl_multi_info_read(multi, &queued);
        msg != nullptr && msg->msg == CURLMSG_DONE) {
      result = msg->data.result;
      break;
    }
    if (running == 0) break;  // ended without a message: nothing more will come
    if (const CURLMcode mc = curl_multi_wait(multi, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
      result = failed(mc);
      break;
    }
  }
  curl_multi_remove_handle(multi, handle);
  return result;
}

}  // namespace

Outcome Forwarder::send() {
  Client& c = *client_;
  CURL* h = c.handle.get();
  c.error[0] = '\0';
  c.answer.clear();
  c.answer_too_large = false;
  if (!c.url) return TransportFailure{c.url_error};
  c.attempts = 0;
  c.second_attempt_refused = false;
  CURLcode rc =
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c.body.size()));
  // Set per request: the body's storage may have moved since the last one.
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_POSTFIELDS, c.body.data());
  long status = 0;
  if (rc == CURLE_OK) {
    rc = transfer(c.multi.get(), h);
    // A status line arrived, even if the transfer failed afterwards while reading the body.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 0) return HttpResponse{status, c.answer, rc == CURLE_OK && !c.answer_too_large};
  }

  if (c.second_attempt_refused) {
    c.failure = "connection closed without an answer after the request was sent; not sent again";
    return TransportFailure{c.failure};
  }
  c.failure = rc == CURLE_OK ? "no HTTP response" : curl_easy_strerror(rc);
  if (c.error[0] != '\0') {
    std::string_view detail(c.error);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) {
      detail.remove_suffix(1);
    }
    c.failure.append(": ").append(detail);
  }
  return TransportFailure{c.failure};
}

Status Forwarder::flush() {
  if (buffer.empty()) return {};
  // Take the whole batch without copying events; `buffer` gets the old batch's storage back.
  batch_.clear();
  std::swap(batch_, buffer);
  Counters counters;
  for (const capture::EbpfEvent& event : batch_) {
    if (Status encoded = encode_event_body(event, client_->body); !encoded) {
      batch_.clear();
      return std::move(encoded).error().context("serialize event");
    }
    sign_body(key_, client_->body,
              std::span<char, kSignatureLength>(client_->signature, kSignatureLength));
    const auto started = std::chrono::steady_clock::now();
    stats_->in_flight.store(1, std::memory_order_relaxed);
    const Outcome outcome = send();
    stats_->in_flight.store(0, std::memory_order_relaxed);
    const RequestOutcome handled = handle_response(outcome, event, counters);
    stats_->record(handled, std::chrono::steady_clock::now() - started);
    if (handled != RequestOutcome::Unreachable) ++answered_;
  }
  batch_.clear();
  log_flush_summary(counters);
  return {};
}

}  // namespace orvane::forward
