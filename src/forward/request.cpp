#include "forward/request.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>

#include "forward/tls_handle.hpp"

namespace orvane::forward {
namespace {

constexpr long kRequestTimeoutMs = 5000;
constexpr std::string_view kSignatureHeader = "X-Orvane-Signature: ";
constexpr std::string_view kNotSentAgain =
    "connection closed without an answer after the request was sent; not sent again";

// Whether a request that failed with `rc` failed because the collector could not be reached: its
// name, its address, a connection or a TLS handshake.
bool unreachable(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return true;
    default:
      return false;
  }
}

}  // namespace

Reach reach_of(CURLcode rc, bool nothing_sent) {
  if (nothing_sent && unreachable(rc)) return Reach::NotReached;
  if (rc == CURLE_OPERATION_TIMEDOUT) return Reach::TimedOut;
  return Reach::Unknown;
}

std::unique_ptr<Request> Request::make(const Setup& setup, CURLcode& rc) {
  std::unique_ptr<Request> r(new Request());
  r->reactor_ = setup.reactor;
  r->probe_ = setup.probe;
  r->tls_ = setup.https;
  rc = CURLE_OUT_OF_MEMORY;
  r->handle_.reset(curl_easy_init());
  if (!r->handle_) return nullptr;
  curl_slist* list = nullptr;
  if (!setup.probe) {
    // The signature header is written once with a placeholder and its value overwritten in
    // place for each event, so the per-event path builds no header list.
    const std::string signature_line =
        std::string(kSignatureHeader) + std::string(kSignatureLength, '0');
    list = curl_slist_append(nullptr, "Content-Type: application/json");
    r->headers_.reset(list);
    if (list == nullptr || curl_slist_append(list, signature_line.c_str()) == nullptr) {
      return nullptr;
    }
    r->signature_ = list->next->data + kSignatureHeader.size();
  }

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
  if (setup.probe) {
    // Its own connection, never one an event uses; the answer says nothing of any event.
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "OPTIONS");
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_REQUEST_TARGET, "*");
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  } else {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_POST, 1L);
  }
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
  if (rc == CURLE_OK && setup.watch_streams) {
    rc = curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &on_trace);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_DEBUGDATA, r.get());
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  }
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
  opened_connection_ = false;
  stream_id_ = 0;
  connection_ = CurlReactor::kNoConnection;
  never_processed_ = false;
  close_notify_ = false;
  second_attempt_refused_ = false;
  retry_after_.reset();
  final_headers_ = false;
  status_ = 0;
  handshake_retried_ = false;
  first_byte_to_answer_ = std::chrono::nanoseconds(0);
  CURL* h = handle_.get();
  CURLcode rc = CURLE_OK;
  if (full_handshake_) {
    full_handshake_ = false;
    rc = curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 1L);
  }
  if (probe_) {
    if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
    return std::nullopt;
  }
  if (rc == CURLE_OK) {
    rc = curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
  }
  // Set per request: the body's storage may have moved since the last one.
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_.data());
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  return std::nullopt;
}

std::optional<Outcome> Request::finish(CURLcode rc) {
  // A server that demands a client certificate and has no session id context refuses every
  // resumed session by failing its handshake (OpenSSL: "session id context uninitialized"); the
  // session came from one of its own earlier connections. Nothing of the request has left.
  if (rc == CURLE_SSL_CONNECT_ERROR && tls_ && opened_connection_ && !handshake_retried_ &&
      nothing_sent()) {
    handshake_retried_ = true;
    full_handshake_ = true;
    error_[0] = '\0';
    opened_connection_ = false;
    if (curl_easy_setopt(handle_.get(), CURLOPT_SSL_SESSIONID_CACHE, 0L) == CURLE_OK &&
        reactor_->add(handle_.get()) == CURLM_OK) {
      return std::nullopt;
    }
  }
  return outcome(rc);
}

TransportFailure Request::fail(std::string_view why) {
  failure_.assign(why);
  return TransportFailure{failure_};
}

Request::Stage Request::stage() const {
  curl_off_t sending = 0;
  long sent = 0;
  curl_easy_getinfo(handle_.get(), CURLINFO_PRETRANSFER_TIME_T, &sending);
  curl_easy_getinfo(handle_.get(), CURLINFO_REQUEST_SIZE, &sent);
  if (sending != 0 || sent != 0) return Stage::Sent;
  return opened_connection_ ? Stage::SettingUp : Stage::Waiting;
}

bool Request::nothing_sent() const {
  long sent = 0;
  curl_easy_getinfo(handle_.get(), CURLINFO_REQUEST_SIZE, &sent);
  return sent == 0 && !second_attempt_refused_;
}

Outcome Request::outcome(CURLcode rc) {
  if (final_headers_) {
    curl_off_t sending = 0;
    curl_off_t answer = 0;
    curl_easy_getinfo(handle_.get(), CURLINFO_PRETRANSFER_TIME_T, &sending);
    curl_easy_getinfo(handle_.get(), CURLINFO_STARTTRANSFER_TIME_T, &answer);
    first_byte_to_answer_ = std::chrono::microseconds(std::max<curl_off_t>(answer - sending, 0));
    return HttpResponse{status_, answer_, rc == CURLE_OK && !answer_too_large_};
  }
  if (second_attempt_refused_) return fail(kNotSentAgain);
  const Reach reach = reach_of(rc, nothing_sent());
  failure_ = rc == CURLE_OK ? "no HTTP response" : curl_easy_strerror(rc);
  if (error_[0] != '\0') {
    std::string_view detail(error_);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) {
      detail.remove_suffix(1);
    }
    failure_.append(": ").append(detail);
  }
  return TransportFailure{failure_, reach};
}

bool Request::may_send_again() const {
  if (never_processed_) return true;
  long sent = 0;
  curl_easy_getinfo(handle_.get(), CURLINFO_REQUEST_SIZE, &sent);
  return sent == 0;
}

// The body goes out with the headers, in one send (CURLOPT_POSTFIELDS). When a kept-alive
// connection closes without an answer, libcurl makes a second attempt on a fresh connection or
// another kept-alive one. Once any byte of the request has left, the collector may have taken
// the event, so that attempt is refused and the event fails like any other: each event is tried
// once. A request of which nothing left (the connection was found dead on sending), or whose
// HTTP/2 stream the server refused unprocessed, may start over.
int Request::on_prereq(void* user, char*, char*, int, int) {
  auto& r = *static_cast<Request*>(user);
  if (r.attempts_++ != 0 && !r.may_send_again()) {
    r.second_attempt_refused_ = true;
    return CURL_PREREQFUNC_ABORT;
  }
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(r.handle_.get(), CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK &&
      r.reactor_->end_if_closed(fd)) {
    r.never_processed_ = true;  // it goes into a connection already ended: not one byte leaves
  }
  return CURL_PREREQFUNC_OK;
}

// A new connection for a request whose bytes already left on another one is that same second
// attempt: refused before it connects, so the event's line says what happened rather than how
// the reconnect went.
curl_socket_t Request::on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& r = *static_cast<Request*>(user);
  if (!r.may_send_again()) {
    r.second_attempt_refused_ = true;
    return CURL_SOCKET_BAD;
  }
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd >= 0) {
    r.reactor_->opened(fd);
    r.opened_connection_ = true;
  }
  return fd;
}

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

std::string_view trimmed(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() &&
         (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) {
    v.remove_suffix(1);
  }
  return v;
}

// A Retry-After value: delay-seconds or an HTTP date; nothing when it is neither.
std::optional<std::chrono::seconds> parse_retry_after(std::string_view value) {
  value = trimmed(value);
  if (value.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec == std::errc() && end == value.data() + value.size()) {
    return std::chrono::seconds(std::min<std::uint64_t>(seconds, 1u << 30));
  }
  if (ec == std::errc::result_out_of_range) return std::chrono::seconds(1 << 30);
  char date[64];
  if (value.size() >= sizeof date) return std::nullopt;
  value.copy(date, value.size());
  date[value.size()] = '\0';
  const time_t at = curl_getdate(date, nullptr);
  if (at < 0) return std::nullopt;
  const time_t now = std::time(nullptr);
  return std::chrono::seconds(at > now ? at - now : 0);
}

std::optional<std::uint64_t> number_after(std::string_view text, std::string_view key) {
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const char* first = text.data() + at + key.size();
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(first, text.data() + text.size(), n);
  if (ec != std::errc() || end == first) return std::nullopt;
  return n;
}

}  // namespace

// libcurl 7.88 says which connection and HTTP/2 stream a transfer uses, and when a GOAWAY
// arrives, only in its trace. Streams above the GOAWAY's last-stream-id were never processed
// (RFC 9113, 6.8): libcurl starts those transfers over, and this lets them, where any other
// second attempt of a request whose bytes left is refused. The GOAWAY shows in the trace of
// whichever transfer read it, so the reactor keeps it by connection. Only text lines are read.
int Request::on_trace(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  if (type != CURLINFO_TEXT) return 0;
  auto& r = *static_cast<Request*>(user);
  const std::string_view line(data, size);
  if (line.starts_with("Using Stream ID: ")) {
    r.stream_id_ = static_cast<std::uint32_t>(number_after(line, "ID: ").value_or(0));
  } else if (line.starts_with("Re-using existing connection #")) {
    r.connection_ = number_after(line, "#").value_or(CurlReactor::kNoConnection);
  } else if (line.starts_with("Connected to ")) {
    r.connection_ = number_after(line, "(#").value_or(CurlReactor::kNoConnection);
  } else if (line.find("GOAWAY") != std::string_view::npos) {
    // "recveived GOAWAY, error=0, last_stream=49" (sic)
    if (const auto last = number_after(line, "last_stream=");
        last && r.connection_ != CurlReactor::kNoConnection) {
      r.reactor_->goaway(r.connection_, static_cast<std::uint32_t>(*last));
    }
  } else if (line.starts_with("REFUSED_STREAM, retrying")) {
    r.never_processed_ = true;
  } else if (line.find("(IN), TLS alert, close notify") != std::string_view::npos) {
    r.close_notify_ = true;
  } else if (line.starts_with("Connection died, retrying")) {
    // libcurl starts over only when nothing of an answer came. Over HTTP/2, the streams a GOAWAY
    // refused. Over HTTP/1.1, a close_notify with no answer: a server ends TLS on purpose only
    // on a connection it holds idle (nginx on reload or keepalive_timeout, closing while the
    // request was on its way); one that read a request answers it first, and one that dies
    // sends no close_notify.
    if (r.stream_id_ != 0 ? r.reactor_->refused_by_goaway(r.connection_, r.stream_id_)
                          : r.close_notify_) {
      r.never_processed_ = true;
    }
    r.close_notify_ = false;
  }
  return 0;
}

// Sees the end of each header block: only a final status whose header block has ended makes a
// response. A non-2xx answer is decided there; its body, which may never come, is not read.
std::size_t Request::on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& r = *static_cast<Request*>(user);
  const std::size_t n = size * count;
  const bool blank = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
  if (!blank) {
    constexpr std::string_view kRetryAfter = "retry-after:";
    const std::string_view line(data, n);
    if (starts_with_nocase(line, kRetryAfter)) {
      r.retry_after_ = parse_retry_after(line.substr(kRetryAfter.size()));
    }
    return n;
  }
  long status = 0;
  curl_easy_getinfo(r.handle_.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) {  // an interim answer: the response is still to come
    r.retry_after_.reset();
    return n;
  }
  r.final_headers_ = true;
  r.status_ = status;
  // A probe's answer is read whole, whatever its status, so that its connection stays open.
  if (status > 299 && !r.probe_) {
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
  if (r.probe_) return n;
  if (!r.final_headers_ || r.status_ < 200 || r.status_ > 299) return CURL_WRITEFUNC_ERROR;
  if (r.answer_.size() + n > kMaxAnswerBytes) {
    r.answer_too_large_ = true;
    return CURL_WRITEFUNC_ERROR;
  }
  r.answer_.append(data, n);
  return n;
}

}  // namespace orvane::forward
