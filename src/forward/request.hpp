#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "forward/curl_handles.hpp"
#include "forward/reactor.hpp"
#include "forward/response.hpp"
#include "forward/signature.hpp"
#include "forward/tls_files.hpp"

// One request to the collector, reused event after event: its libcurl handle with every setting
// that stays, its body and signature, the guards that keep an event from going out twice, and
// what it makes of the answer.
namespace orvane::forward {

// A verdict is a few dozen bytes; a larger answer is treated as unreadable rather than held.
inline constexpr std::size_t kMaxAnswerBytes = 1 << 20;

// How far a request that ended with `rc` and no response went: `nothing_sent` when no byte of it
// left the sensor. A request that never left because the collector could not be reached (its
// name, its address, a connection or a TLS handshake failed) may wait for the collector and go
// out later without the collector seeing it twice.
Reach reach_of(CURLcode rc, bool nothing_sent);

class Request {
 public:
  struct Setup {
    CurlReactor* reactor = nullptr;  // watches the connections this request opens
    CURLU* url = nullptr;            // the endpoint; null when it does not parse; copied
    bool https = false;              // the endpoint's scheme
    bool pipewait = false;           // wait for a connection that can share as HTTP/2 streams
    const TlsFiles* tls = nullptr;   // the operator's PEM files; null: the system's store
    // Follow libcurl's account of HTTP/2 streams (its trace), to tell a stream the server's
    // GOAWAY refused from one that may have been taken. For HTTPS, where HTTP/2 can be offered.
    bool watch_streams = false;
    // A request that carries no event: "OPTIONS *" (RFC 9110, 9.3.7) on a connection of its
    // own, whose answer, whatever its status, shows that the collector serves that connection.
    bool probe = false;
  };

  // A fresh handle with every setting that stays; null (with libcurl's code in `rc`) when
  // libcurl cannot make one.
  static std::unique_ptr<Request> make(const Setup& setup, CURLcode& rc);

  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  CURL* handle() const { return handle_.get(); }
  // The body to send: encoded into, then signed.
  std::string& body() { return body_; }
  // Where the signature goes: the value of the signature header, overwritten in place.
  std::span<char, kSignatureLength> signature() {
    return std::span<char, kSignatureLength>(signature_, kSignatureLength);
  }

  // Readies the handle for the body now in body(). Nothing when it is ready to be added to the
  // reactor; otherwise the failure, to be handled as the request's outcome.
  std::optional<TransportFailure> prepare();
  // What came of the transfer that ended with `rc`. Nothing when the request went out once more
  // instead: the TLS handshake of a connection it opened failed before any byte of it left, and
  // a server that refuses to resume a TLS session fails the handshake so, so it goes out again
  // (once in its life) on a full handshake.
  std::optional<Outcome> finish(CURLcode rc);
  // The request ends before its transfer starts, for `why`.
  TransportFailure fail(std::string_view why);

  // Where a transfer that is out stands: waiting for a connection (libcurl holds it until one is
  // free), setting up one it opened (TCP, TLS), or sent and waiting for the answer. Before it
  // is sent, no byte of the request has left.
  enum class Stage { Waiting, SettingUp, Sent };
  Stage stage() const;
  // After finish() with an answer: the time from the request's first byte to the answer's
  // first byte, which leaves out the connection's set-up and TLS handshake.
  std::chrono::nanoseconds first_byte_to_answer() const { return first_byte_to_answer_; }
  // After an answer: how long its Retry-After header asked the client to wait, if it had one
  // (seconds, or an HTTP date turned into seconds from now; 0 for a date already past).
  std::optional<std::chrono::seconds> retry_after() const { return retry_after_; }
  // Whether libcurl made a second attempt of this transfer. Its count of attempts outlives the
  // transfer on a reused handle, and after five in the handle's life it refuses every further
  // one: a request that needed one is replaced by a fresh one.
  bool attempted_again() const { return attempts_ > 1; }

 private:
  Request() = default;

  static int on_prereq(void* user, char*, char*, int, int);
  static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address);
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
  static int on_trace(CURL*, curl_infotype type, char* data, std::size_t size, void* user);
  // A second attempt of the transfer may go out: nothing of it left, or the server said it
  // never processed it.
  bool may_send_again() const;
  // No byte of the request left the sensor, so that sending it again cannot make the collector
  // see it twice.
  bool nothing_sent() const;
  Outcome outcome(CURLcode rc);

  CurlReactor* reactor_ = nullptr;
  // Declared before the handle, which points at them, so the handle goes first.
  SlistPtr headers_;
  UrlPtr url_;
  EasyPtr handle_;
  char* signature_ = nullptr;  // the 64 signature characters inside the header list
  char error_[CURL_ERROR_SIZE] = {};
  std::string body_;     // reused
  std::string answer_;   // the 2xx response body, reused
  std::string failure_;  // the transport failure text, reused
  int attempts_ = 0;
  bool opened_connection_ = false;  // this transfer opened a connection of its own
  std::uint32_t stream_id_ = 0;     // the HTTP/2 stream of the current attempt; 0: none known
  std::uint64_t connection_ = CurlReactor::kNoConnection;  // libcurl's number for it
  bool never_processed_ = false;  // the server refused the stream: not taken, safe to resend
  bool close_notify_ = false;     // the server ended TLS in this attempt
  bool second_attempt_refused_ = false;
  std::optional<std::chrono::seconds> retry_after_;
  bool answer_too_large_ = false;
  bool final_headers_ = false;  // a final status and the whole header block after it arrived
  long status_ = 0;
  bool probe_ = false;
  bool tls_ = false;                // the URL is https
  bool full_handshake_ = false;     // going out again without resuming a TLS session
  bool handshake_retried_ = false;  // once per use of the request
  std::chrono::nanoseconds first_byte_to_answer_{0};
};

}  // namespace orvane::forward
