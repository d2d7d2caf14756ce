#include "forward/request.hpp"

#include <sys/socket.h>

#include <algorithm>

#include "forward/tls_handle.hpp"

namespace orvane::forward {
namespace {

constexpr long kRequestTimeoutMs = 5000;
constexpr std::string_view kSignatureHeader = "X-Orvane-Signature: ";
constexpr std::string_view kNotSentAgain =
    "connection closed without an answer after the request was sent; not sent again";

}  // namespace

std::unique_ptr<Request> Request::make(const Setup& setup, CURLcode& rc) {
  std::unique_ptr<Request> r(new Request());
  r->reactor_ = setup.reactor;
  rc = CURLE_OUT_OF_MEMORY;
  r->handle_.reset(curl_easy_init());
  if (!r->handle_) return nullptr;
  // The signature header is written once with a placeholder and its value overwritten in place
  // for each event, so the per-event path builds no header list.
  const std::string signature_line =
      std::string(kSignatureHeader) + std::string(kSignatureLength, '0');
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  r->headers_.reset(list);
  if (list == nullptr || curl_slist_append(list, signature_line.c_str()) == nullptr) {
    return nullptr;
  }
  r->signature_ = list->next->data + kSignatureHeader.size();

  CURL* h = r->handle_.get();
  rc = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, r->error_);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  // Without this libcurl ignores and restores SIGPIPE around every request: six sigaction
  // calls per event, the largest part of its system calls. Nothing changes for the process:
  // on Linux libcurl sends with MSG_NOSIGNAL, TLS included (its OpenSSL layer writes through
  // the same send), and name resolution runs on libcurl's resolver thread, not on alarm().
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Only HTTP(S) URLs are collector URLs; any other scheme must fail before sending anything.
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_POST, 1L);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prereq);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_PREREQDATA, r.get());
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, r.get());
  if (rc == CURLE_OK) {
    rc = curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &CurlReactor::close_socket);
  }
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, setup.reactor);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_HEADERDATA, r.get());
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEDATA, r.get());
  // With a window over TLS, later requests wait for the first connection's ALPN answer and
  // then share it as HTTP/2 streams instead of each opening a connection of its own.
  if (rc == CURLE_OK && setup.pipewait) rc = curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
  if (rc == CURLE_OK && setup.tls != nullptr) rc = use_tls_files(h, *setup.tls);
  if (rc == CURLE_OK && setup.url != nullptr) {
    r->url_.reset(curl_url_dup(setup.url));
    rc = r->url_ ? curl_easy_setopt(h, CURLOPT_CURLU, r->url_.get()) : CURLE_OUT_OF_MEMORY;
  }
  if (rc != CURLE_OK) return nullptr;
  return r;
}

std::optional<TransportFailure> Request::prepare() {
  error_[0] = '\0';
  answer_.clear();
  answer_too_large_ = false;
  attempts_ = 0;
  second_attempt_refused_ = false;
  final_headers_ = false;
  status_ = 0;
  CURL* h = handle_.get();
  CURLcode rc =
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
  // Set per request: the body's storage may have moved since the last one.
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_.data());
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  return std::nullopt;
}

TransportFailure Request::fail(std::string_view why) {
  failure_.assign(why);
  return TransportFailure{failure_};
}

bool Request::nothing_sent() const {
  long sent = 0;
  curl_easy_getinfo(handle_.get(), CURLINFO_REQUEST_SIZE, &sent);
  return sent == 0 && !second_attempt_refused_;
}

std::chrono::nanoseconds Request::first_byte_to_answer() const {
  curl_off_t sending = 0;
  curl_off_t answer = 0;
  curl_easy_getinfo(handle_.get(), CURLINFO_PRETRANSFER_TIME_T, &sending);
  curl_easy_getinfo(handle_.get(), CURLINFO_STARTTRANSFER_TIME_T, &answer);
  return std::chrono::microseconds(std::max<curl_off_t>(answer - sending, 0));
}

Outcome Request::outcome(CURLcode rc) {
  if (final_headers_) return HttpResponse{status_, answer_, rc == CURLE_OK && !answer_too_large_};
  if (second_attempt_refused_) return fail(kNotSentAgain);
  failure_ = rc == CURLE_OK ? "no HTTP response" : curl_easy_strerror(rc);
  if (error_[0] != '\0') {
    std::string_view detail(error_);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) {
      detail.remove_suffix(1);
    }
    failure_.append(": ").append(detail);
  }
  return TransportFailure{failure_};
}

// The body goes out with the headers, in one send (CURLOPT_POSTFIELDS). When a kept-alive
// connection closes without an answer, libcurl makes a second attempt on a fresh connection or
// another kept-alive one. Once any byte of the request has left, the collector may have taken
// the event, so that attempt is refused and the event fails like any other: each event is tried
// once. A request of which nothing left (the connection was found dead on sending) may start
// over.
int Request::on_prereq(void* user, char*, char*, int, int) {
  auto& r = *static_cast<Request*>(user);
  if (r.attempts_++ == 0) return CURL_PREREQFUNC_OK;
  long sent = 0;
  curl_easy_getinfo(r.handle_.get(), CURLINFO_REQUEST_SIZE, &sent);
  if (sent == 0) return CURL_PREREQFUNC_OK;
  r.second_attempt_refused_ = true;
  return CURL_PREREQFUNC_ABORT;
}

// A new connection for a request whose bytes already left on another one is that same second
// attempt: refused before it connects, so the event's line says what happened rather than how
// the reconnect went.
curl_socket_t Request::on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& r = *static_cast<Request*>(user);
  long sent = 0;
  curl_easy_getinfo(r.handle_.get(), CURLINFO_REQUEST_SIZE, &sent);
  if (sent != 0) {
    r.second_attempt_refused_ = true;
    return CURL_SOCKET_BAD;
  }
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd >= 0) r.reactor_->opened(fd);
  return fd;
}

// Sees the end of each header block: only a final status whose header block has ended makes a
// response. A non-2xx answer is decided there; its body, which may never come, is not read.
std::size_t Request::on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& r = *static_cast<Request*>(user);
  const std::size_t n = size * count;
  const bool blank = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
  if (!blank) return n;
  long status = 0;
  curl_easy_getinfo(r.handle_.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return n;  // an interim answer: the response is still to come
  r.final_headers_ = true;
  r.status_ = status;
  if (status > 299) {
    curl_off_t length = -1;
    curl_easy_getinfo(r.handle_.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length != 0) return 0;  // ends the transfer; without a body it has ended anyway
  }
  return n;
}

// Keeps the body of a 2xx response only.
std::size_t Request::on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& r = *static_cast<Request*>(user);
  const std::size_t n = size * count;
  if (!r.final_headers_ || r.status_ < 200 || r.status_ > 299) return CURL_WRITEFUNC_ERROR;
  if (r.answer_.size() + n > kMaxAnswerBytes) {
    r.answer_too_large_ = true;
    return CURL_WRITEFUNC_ERROR;
  }
  r.answer_.append(data, n);
  return n;
}

}  // namespace orvane::forward
