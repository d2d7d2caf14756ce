#include "forward/forwarder.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_allocator.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "common/channel.hpp"
#include "forward/gate_url.hpp"

namespace orvane::forward {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kRequestTimeoutMs = 5000;
// A verdict is a few dozen bytes; a larger answer is treated as unreadable rather than held.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;
constexpr std::string_view kSignatureHeader = "X-Orvane-Signature: ";
constexpr std::string_view kNotSentAgain =
    "connection closed without an answer after the request was sent; not sent again";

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

// Memory for the operations behind our socket waits, timer waits and posts. Blocks are kept
// for reuse, so once the pool has grown to the number of operations pending at once, waiting
// allocates nothing (asio's own per-thread cache holds only a couple). Used on the main thread
// only; shared with the operations, which may be freed after the forwarder is gone.
class WaitMemory {
 public:
  static constexpr std::size_t kBlock = 256;
  WaitMemory() = default;
  WaitMemory(const WaitMemory&) = delete;
  WaitMemory& operator=(const WaitMemory&) = delete;
  ~WaitMemory() {
    for (void* p : free_) ::operator delete(p);
  }
  void* allocate(std::size_t n) {
    if (n > kBlock) return ::operator new(n);
    if (free_.empty()) return ::operator new(kBlock);
    void* p = free_.back();
    free_.pop_back();
    return p;
  }
  void deallocate(void* p, std::size_t n) {
    if (n > kBlock) {
      ::operator delete(p);
    } else {
      free_.push_back(p);
    }
  }

 private:
  std::vector<void*> free_;
};

template <typename T>
struct WaitAllocator {
  using value_type = T;
  std::shared_ptr<WaitMemory> memory;
  explicit WaitAllocator(std::shared_ptr<WaitMemory> m) : memory(std::move(m)) {}
  template <typename U>
  WaitAllocator(const WaitAllocator<U>& other) : memory(other.memory) {}
  T* allocate(std::size_t n) { return static_cast<T*>(memory->allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { memory->deallocate(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const WaitAllocator<U>& other) const {
    return memory == other.memory;
  }
};

// One coroutine at a time waiting for a request to end.
class Waiter {
 public:
  template <typename Token>
  auto wait(Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code)>(
        [this](auto handler) { wake_ = channel::detail::make_wake(std::move(handler), room_); },
        token);
  }
  void notify() {
    if (wake_) {
      channel::detail::Wake wake = std::move(wake_);
      wake();
    }
  }

 private:
  channel::detail::Wake wake_;
  std::shared_ptr<channel::detail::WakeRoom> room_ = std::make_shared<channel::detail::WakeRoom>();
};

// A descriptor of libcurl's, watched through the reactor. libcurl owns the descriptor: the
// stream_descriptor is always released, never closed.
struct Socket {
  explicit Socket(const asio::any_io_executor& executor) : descriptor(executor) {}
  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd = CURL_SOCKET_BAD;
  int want = 0;             // CURL_POLL_* as libcurl last asked; 0 while it watches nothing
  bool connection = false;  // opened by us for a connection: libcurl tells us when it closes
  bool reading = false;     // a wait is pending
  bool writing = false;
  std::uint64_t generation = 0;  // moves on when the descriptor is let go: older waits are stale
};

// The events of one flush, kept until the last of their requests has ended.
struct Batch {
  std::vector<event::EbpfEvent> events;
  Counters counters;
  std::size_t next = 0;  // events handed to requests so far
  std::size_t open = 0;  // requests started and not ended
  bool summary = true;   // false once the batch was cut short: no "flush complete" for it
  bool done() const { return next == events.size() && open == 0; }
};

}  // namespace

struct Forwarder::Engine : std::enable_shared_from_this<Engine> {
  // One request's handle and reused buffers.
  struct Request {
    Engine* engine = nullptr;
    // Declared before the handle, which points at them, so the handle goes first.
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    std::unique_ptr<CURLU, UrlDeleter> url;
    std::unique_ptr<CURL, EasyDeleter> handle;
    char* signature = nullptr;  // the 64 signature characters inside the header list
    char error[CURL_ERROR_SIZE] = {};
    std::string body;        // the request body, reused
    std::string answer;      // the 2xx response body, reused
    std::string failure;     // the transport failure text, reused
    Batch* batch = nullptr;  // while in flight
    std::size_t index = 0;   // of its event in the batch
    Clock::time_point started;
    int attempts = 0;
    bool second_attempt_refused = false;
    bool answer_too_large = false;
    bool final_headers = false;  // a final status and the whole header block after it arrived
    long status = 0;
  };

  Engine(const asio::any_io_executor& ex, std::string url_text, SigningKey signing_key,
         std::size_t max)
      : executor(ex),
        gate_url(std::move(url_text)),
        key(std::move(signing_key)),
        max_in_flight(max),
        timer(ex) {}

  ~Engine() {
    for (auto& r : requests) {
      if (r->batch != nullptr && url) curl_multi_remove_handle(multi.get(), r->handle.get());
    }
    // Closes the cached connections through on_close_socket, which needs the socket table.
    multi.reset();
    for (auto& s : sockets) {
      if (s && s->descriptor.is_open()) s->descriptor.release();
    }
  }

  asio::any_io_executor executor;
  std::string gate_url;
  SigningKey key;
  std::size_t max_in_flight;
  TlsFiles tls;
  std::unique_ptr<ForwardStats> stats = std::make_unique<ForwardStats>();
  std::shared_ptr<WaitMemory> memory = std::make_shared<WaitMemory>();

  // The endpoint URL parsed once; null when it does not parse (every request then fails).
  std::unique_ptr<CURLU, UrlDeleter> url;
  std::string url_error;
  bool https = false;

  std::unique_ptr<CURLM, MultiDeleter> multi;
  asio::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();  // libcurl's timeout
  Clock::time_point timer_expiry{};                       // of the pending wait
  bool timer_armed = false;
  std::uint64_t timer_generation = 0;
  bool kick_posted = false;
  bool starting = false;  // inside curl_multi_add_handle
  bool kick_due = false;

  std::vector<std::unique_ptr<Socket>> sockets;  // by descriptor number
  std::vector<std::unique_ptr<Request>> requests;
  std::vector<Request*> spare_requests;
  std::vector<std::unique_ptr<Batch>> batches;
  std::vector<Batch*> spare_batches;
  Batch* flushing = nullptr;  // the batch a running flush is handing out

  std::size_t in_flight = 0;
  std::uint64_t answered = 0;
  std::uint64_t abandons = 0;
  Waiter slot_free;
  std::vector<channel::detail::Wake> idle_waiters;
  std::shared_ptr<channel::detail::WakeRoom> idle_room =
      std::make_shared<channel::detail::WakeRoom>();

  template <typename Handler>
  auto pooled(Handler handler) {
    return asio::bind_allocator(WaitAllocator<void>(memory), std::move(handler));
  }

  // --- libcurl's callbacks ----------------------------------------------------------------

  // The body goes out with the headers, in one send (CURLOPT_POSTFIELDS). When a kept-alive
  // connection closes without an answer, libcurl makes a second attempt on a fresh connection.
  // Once any byte of the request has left, the collector may have taken the event, so that
  // attempt is refused and the event fails like any other: each event is tried once. A request
  // of which nothing left (the connection was found dead on sending) may start over.
  static int on_prereq(void* user, char*, char*, int, int) {
    auto& r = *static_cast<Request*>(user);
    if (r.attempts++ == 0) return CURL_PREREQFUNC_OK;
    long sent = 0;
    curl_easy_getinfo(r.handle.get(), CURLINFO_REQUEST_SIZE, &sent);
    if (sent == 0) return CURL_PREREQFUNC_OK;
    r.second_attempt_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }

  // A new connection for a request whose bytes already left on another one is that same
  // second attempt: refused before it connects, so the event's line says what happened rather
  // than how the reconnect went.
  static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto& r = *static_cast<Request*>(user);
    long sent = 0;
    curl_easy_getinfo(r.handle.get(), CURLINFO_REQUEST_SIZE, &sent);
    if (sent != 0) {
      r.second_attempt_refused = true;
      return CURL_SOCKET_BAD;
    }
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd >= 0) {
      // The number may have served a descriptor libcurl closed without telling (the resolver's):
      // drop what the reactor still holds for it.
      r.engine->let_go(fd);
      r.engine->socket(fd).connection = true;
    }
    return fd;
  }

  static int on_close_socket(void* user, curl_socket_t fd) {
    static_cast<Engine*>(user)->let_go(fd);
    return ::close(fd);
  }

  // Sees the end of each header block: only a final status whose header block has ended makes
  // a response. A non-2xx answer is decided there; its body, which may never come, is not read.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& r = *static_cast<Request*>(user);
    const std::size_t n = size * count;
    const bool blank =
        (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
    if (!blank) return n;
    long status = 0;
    curl_easy_getinfo(r.handle.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return n;  // an interim answer: the response is still to come
    r.final_headers = true;
    r.status = status;
    if (status > 299) {
      curl_off_t length = -1;
      curl_easy_getinfo(r.handle.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length != 0) return 0;  // ends the transfer; without a body it has ended anyway
    }
    return n;
  }

  // Keeps the body of a 2xx response only.
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& r = *static_cast<Request*>(user);
    const std::size_t n = size * count;
    if (!r.final_headers || r.status < 200 || r.status > 299) return CURL_WRITEFUNC_ERROR;
    if (r.answer.size() + n > kMaxAnswerBytes) {
      r.answer_too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    r.answer.append(data, n);
    return n;
  }

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto& e = *static_cast<Engine*>(user);
    if (what == CURL_POLL_REMOVE) {
      if (fd >= 0 && static_cast<std::size_t>(fd) < e.sockets.size() && e.sockets[fd]) {
        Socket& s = *e.sockets[fd];
        s.want = 0;
        // A connection's descriptor stays registered while the connection waits in libcurl's
        // cache (no reactor calls per request); any other (the resolver's) is let go now, as
        // libcurl closes it without telling.
        if (!s.connection) e.let_go(fd);
      }
      return 0;
    }
    Socket& s = e.socket(fd);
    if (!s.descriptor.is_open()) {
      asio::error_code ec;
      s.descriptor.assign(fd, ec);
      if (ec) return -1;
    }
    s.want = what;
    e.arm(s);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto& e = *static_cast<Engine*>(user);
    if (timeout_ms < 0) {
      e.deadline = Clock::time_point::max();
    } else if (timeout_ms == 0) {
      e.deadline = Clock::time_point::max();
      e.kick();
    } else {
      e.deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
      // A later deadline only moves the mark; the pending wait re-arms itself when it ends
      // early. Re-arming on every call would cost a timer update per request.
      if (!e.timer_armed || e.deadline < e.timer_expiry) e.arm_timer();
    }
    return 0;
  }

  // --- the reactor side ---------------------------------------------------------------------

  Socket& socket(curl_socket_t fd) {
    const auto i = static_cast<std::size_t>(fd);
    if (i >= sockets.size()) sockets.resize(i + 1);
    if (!sockets[i]) sockets[i] = std::make_unique<Socket>(executor);
    sockets[i]->fd = fd;
    return *sockets[i];
  }

  void let_go(curl_socket_t fd) {
    const auto i = static_cast<std::size_t>(fd);
    if (fd < 0 || i >= sockets.size() || !sockets[i]) return;
    Socket& s = *sockets[i];
    ++s.generation;
    s.want = 0;
    s.reading = s.writing = false;
    s.connection = false;
    if (s.descriptor.is_open()) s.descriptor.release();  // cancels its waits; never closes
  }

  void arm(Socket& s) {
    if ((s.want & CURL_POLL_IN) != 0 && !s.reading) {
      s.reading = true;
      wait(s, asio::posix::stream_descriptor::wait_read);
    }
    if ((s.want & CURL_POLL_OUT) != 0 && !s.writing) {
      s.writing = true;
      wait(s, asio::posix::stream_descriptor::wait_write);
    }
  }

  void wait(Socket& s, asio::posix::stream_descriptor::wait_type type) {
    s.descriptor.async_wait(type,
                            pooled([weak = weak_from_this(), sock = &s, generation = s.generation,
                                    type](const asio::error_code& ec) {
                              const auto self = weak.lock();
                              if (!self || sock->generation != generation) return;
                              const bool read = type == asio::posix::stream_descriptor::wait_read;
                              (read ? sock->reading : sock->writing) = false;
                              if (ec == asio::error::operation_aborted) return;
                              const int wanted = read ? CURL_POLL_IN : CURL_POLL_OUT;
                              if ((sock->want & wanted) == 0) return;
                              int bits = read ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
                              if (ec) bits |= CURL_CSELECT_ERR;
                              self->act(sock->fd, bits);
                              if (sock->generation == generation) self->arm(*sock);
                            }));
  }

  void arm_timer() {
    timer_armed = true;
    timer_expiry = deadline;
    const std::uint64_t generation = ++timer_generation;
    timer.expires_at(deadline);  // a pending wait ends as cancelled and sees a newer generation
    timer.async_wait(pooled([weak = weak_from_this(), generation](const asio::error_code& ec) {
      const auto self = weak.lock();
      if (!self || self->timer_generation != generation) return;
      self->timer_armed = false;
      if (ec || self->deadline == Clock::time_point::max()) return;
      if (Clock::now() < self->deadline) {
        self->arm_timer();
        return;
      }
      self->deadline = Clock::time_point::max();
      self->act(CURL_SOCKET_TIMEOUT, 0);
    }));
  }

  // libcurl wants to run at once; never from inside its own call.
  void kick() {
    if (starting) {
      kick_due = true;
      return;
    }
    if (kick_posted) return;
    kick_posted = true;
    asio::post(executor, pooled([weak = weak_from_this()] {
                 const auto self = weak.lock();
                 if (!self) return;
                 self->kick_posted = false;
                 self->act(CURL_SOCKET_TIMEOUT, 0);
               }));
  }

  void act(curl_socket_t fd, int bits) {
    int running = 0;
    curl_multi_socket_action(multi.get(), fd, bits, &running);
    collect();
  }

  // Ends every request libcurl has finished.
  void collect() {
    int queued = 0;
    while (const CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* handle = msg->easy_handle;
      const CURLcode rc = msg->data.result;
      Request* r = nullptr;
      curl_easy_getinfo(handle, CURLINFO_PRIVATE, &r);
      curl_multi_remove_handle(multi.get(), handle);
      end(*r, outcome(*r, rc));
    }
  }

  // --- requests ---------------------------------------------------------------------------

  // A fresh handle with every setting that stays; null when libcurl cannot make one.
  std::unique_ptr<Request> make_request(CURLcode& rc) {
    auto r = std::make_unique<Request>();
    r->engine = this;
    rc = CURLE_OUT_OF_MEMORY;
    r->handle.reset(curl_easy_init());
    if (!r->handle) return nullptr;
    // The signature header is written once with a placeholder and its value overwritten in
    // place for each event, so the per-event path builds no header list.
    const std::string signature_line =
        std::string(kSignatureHeader) + std::string(kSignatureLength, '0');
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
    r->headers.reset(list);
    if (list == nullptr || curl_slist_append(list, signature_line.c_str()) == nullptr) {
      return nullptr;
    }
    r->signature = list->next->data + kSignatureHeader.size();

    CURL* h = r->handle.get();
    rc = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, r->error);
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
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_PRIVATE, r.get());
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prereq);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_PREREQDATA, r.get());
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, r.get());
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &on_close_socket);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_HEADERDATA, r.get());
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_WRITEDATA, r.get());
    // With a window over TLS, later requests wait for the first connection's ALPN answer and
    // then share it as HTTP/2 streams instead of each opening a connection of its own.
    if (rc == CURLE_OK && max_in_flight > 1 && https) {
      rc = curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
    }
    // The operator's authorities replace the system's, bundle and directory alike; verification
    // itself stays on.
    if (rc == CURLE_OK && tls.ca_file)
      rc = curl_easy_setopt(h, CURLOPT_CAINFO, tls.ca_file->c_str());
    if (rc == CURLE_OK && tls.ca_file) rc = curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    if (rc == CURLE_OK && tls.client_cert && tls.client_key) {
      rc = curl_easy_setopt(h, CURLOPT_SSLCERT, tls.client_cert->c_str());
      if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_SSLKEY, tls.client_key->c_str());
    }
    if (rc == CURLE_OK && url) {
      r->url.reset(curl_url_dup(url.get()));
      rc = r->url ? curl_easy_setopt(h, CURLOPT_CURLU, r->url.get()) : CURLE_OUT_OF_MEMORY;
    }
    if (rc != CURLE_OK) return nullptr;
    return r;
  }

  // A request handle for the next event: a spare one, or a new one while the pool is smaller
  // than the window (never more are in flight). Null when a new one cannot be made.
  Request* take_request() {
    if (!spare_requests.empty()) {
      Request* r = spare_requests.back();
      spare_requests.pop_back();
      return r;
    }
    CURLcode rc = CURLE_OK;
    auto made = make_request(rc);
    if (!made) return nullptr;
    spare_requests.reserve(requests.size() + 1);
    requests.push_back(std::move(made));
    return requests.back().get();
  }

  Batch& take_batch() {
    Batch* b = nullptr;
    if (!spare_batches.empty()) {
      b = spare_batches.back();
      spare_batches.pop_back();
    } else {
      batches.push_back(std::make_unique<Batch>());
      spare_batches.reserve(batches.size());
      b = batches.back().get();
    }
    b->events.clear();
    b->counters = {};
    b->next = 0;
    b->open = 0;
    b->summary = true;
    return *b;
  }

  void batch_step(Batch& b) {
    if (!b.done()) return;
    if (b.summary) log_flush_summary(b.counters);
    spare_batches.push_back(&b);
  }

  // Sends the event at `index` of `b`, whose body and signature are in `r`.
  void start(Request& r, Batch& b, std::size_t index) {
    r.batch = &b;
    r.index = index;
    r.error[0] = '\0';
    r.answer.clear();
    r.answer_too_large = false;
    r.attempts = 0;
    r.second_attempt_refused = false;
    r.final_headers = false;
    r.status = 0;
    r.started = Clock::now();
    ++b.open;
    ++in_flight;
    stats->in_flight.store(in_flight, std::memory_order_relaxed);
    if (!url) {
      end(r, TransportFailure{url_error});
      return;
    }
    CURL* h = r.handle.get();
    CURLcode rc =
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    // Set per request: the body's storage may have moved since the last one.
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
    if (rc != CURLE_OK) {
      r.failure = curl_easy_strerror(rc);
      end(r, TransportFailure{r.failure});
      return;
    }
    starting = true;
    kick_due = false;
    const CURLMcode mc = curl_multi_add_handle(multi.get(), h);
    starting = false;
    if (mc != CURLM_OK) {
      r.failure = curl_multi_strerror(mc);
      end(r, TransportFailure{r.failure});
      return;
    }
    // Straight into the transfer rather than through a posted kick: one reactor round less.
    if (kick_due) act(CURL_SOCKET_TIMEOUT, 0);
  }

  Outcome outcome(Request& r, CURLcode rc) {
    if (r.final_headers) {
      return HttpResponse{r.status, r.answer, rc == CURLE_OK && !r.answer_too_large};
    }
    if (r.second_attempt_refused) {
      r.failure = kNotSentAgain;
      return TransportFailure{r.failure};
    }
    r.failure = rc == CURLE_OK ? "no HTTP response" : curl_easy_strerror(rc);
    if (r.error[0] != '\0') {
      std::string_view detail(r.error);
      while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) {
        detail.remove_suffix(1);
      }
      r.failure.append(": ").append(detail);
    }
    return TransportFailure{r.failure};
  }

  // The request's outcome is known: classify and log it, and free its place in the window.
  void end(Request& r, const Outcome& result) {
    Batch& b = *r.batch;
    const RequestOutcome classified = handle_response(result, b.events[r.index], b.counters);
    stats->record(classified, Clock::now() - r.started);
    if (const auto* response = std::get_if<HttpResponse>(&result);
        response != nullptr &&
        (response->body_complete || response->status < 200 || response->status > 299)) {
      ++answered;
    }
    release(r);
  }

  void release(Request& r) {
    Batch& b = *r.batch;
    r.batch = nullptr;
    spare_requests.push_back(&r);
    --b.open;
    --in_flight;
    batch_step(b);
    // After the batch's summary: a reader that sees the gauge drop sees the line written.
    stats->in_flight.store(in_flight, std::memory_order_release);
    slot_free.notify();
    if (in_flight == 0) {
      std::vector<channel::detail::Wake> waiters;
      waiters.swap(idle_waiters);
      for (auto& w : waiters) w();
    }
  }

  template <typename Token>
  auto wait_idle(Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code)>(
        [this](auto handler) {
          idle_waiters.push_back(channel::detail::make_wake(std::move(handler), idle_room));
        },
        token);
  }
};

Forwarder::Forwarder(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
Forwarder::Forwarder(Forwarder&&) noexcept = default;
Forwarder& Forwarder::operator=(Forwarder&&) noexcept = default;
Forwarder::~Forwarder() = default;

Result<Forwarder> Forwarder::new_(const asio::any_io_executor& executor, std::string gate_url,
                                  std::string hmac_secret, std::size_t max_in_flight,
                                  TlsFiles tls) {
  // Once per process, before the first handle; later calls see the first result.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return build_failure(curl_easy_strerror(global));

  auto key = SigningKey::new_(hmac_secret);
  if (!key) return build_failure(describe(key.error()));

  auto engine = std::make_shared<Engine>(executor, std::move(gate_url), std::move(key).value(),
                                         std::max<std::size_t>(max_in_flight, 1));
  Engine& e = *engine;
  e.tls = std::move(tls);
  e.multi.reset(curl_multi_init());
  if (!e.multi) return build_failure("curl_multi_init returned no handle");
  CURLM* m = e.multi.get();
  CURLMcode mc = curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
  if (mc == CURLM_OK) mc = curl_multi_setopt(m, CURLMOPT_SOCKETDATA, engine.get());
  if (mc == CURLM_OK) mc = curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
  if (mc == CURLM_OK) mc = curl_multi_setopt(m, CURLMOPT_TIMERDATA, engine.get());
  if (e.max_in_flight > 1) {
    // Over TLS the window's requests share one connection as HTTP/2 streams when the collector
    // offers it; otherwise each may have a kept-alive connection of its own.
    const long limit = static_cast<long>(std::min<std::size_t>(e.max_in_flight, 1L << 30));
    if (mc == CURLM_OK) mc = curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    if (mc == CURLM_OK) mc = curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, limit);
    // libcurl's cache otherwise holds four connections per request added at that moment: a
    // window that drains between bursts would close connections and open them again (a TCP
    // and a TLS handshake each) with the next burst.
    if (mc == CURLM_OK) mc = curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, limit);
  }
  if (mc != CURLM_OK) return build_failure(curl_multi_strerror(mc));

  // The URL is parsed once here, strictly: without a scheme libcurl would guess "http" and send
  // the event somewhere. A URL that does not parse is not an error yet; every request made with
  // it fails instead. The base URL must parse on its own too: libcurl skips the slashes after
  // the scheme, so "http://" followed by "/kernel-event" reads as a host named "kernel-event".
  const std::string endpoint = event_endpoint_url(e.gate_url);
  e.url.reset(curl_url());
  if (!e.url) return build_failure(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  CURLUcode uc = curl_url_set(e.url.get(), CURLUPART_URL, e.gate_url.c_str(), 0);
  if (uc == CURLUE_OK) uc = curl_url_set(e.url.get(), CURLUPART_URL, endpoint.c_str(), 0);
  const std::optional<std::string_view> problem = gate_url_problem(e.gate_url);
  if (uc != CURLUE_OK || problem) {
    e.url.reset();
    e.url_error = std::string(curl_easy_strerror(CURLE_URL_MALFORMAT))
                      .append(": ")
                      .append(uc != CURLUE_OK ? curl_url_strerror(uc) : *problem);
  } else {
    char* scheme = nullptr;
    if (curl_url_get(e.url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      e.https = std::string_view(scheme) == "https";
    }
    curl_free(scheme);
  }

  // The first request handle now, so a client that cannot be built fails here.
  CURLcode rc = CURLE_OK;
  auto first = e.make_request(rc);
  if (!first) return build_failure(curl_easy_strerror(rc));
  e.requests.push_back(std::move(first));
  e.spare_requests.push_back(e.requests.back().get());

  return Forwarder(std::move(engine));
}

asio::awaitable<Status> Forwarder::flush() {
  Engine& e = *engine_;
  if (buffer.empty()) co_return Status{};
  // Take the whole batch without copying events; `buffer` gets a spent batch's storage back.
  Batch& b = e.take_batch();
  std::swap(b.events, buffer);
  e.flushing = &b;
  const std::uint64_t abandons = e.abandons;
  while (b.next < b.events.size()) {
    while (e.in_flight >= e.max_in_flight) {
      co_await e.slot_free.wait(asio::use_awaitable);
      if (e.abandons != abandons) co_return Status{};
    }
    Engine::Request* r = e.take_request();
    const std::size_t index = b.next++;
    if (r == nullptr) {
      // No handle for it: this event fails alone, like a request that could not be sent.
      e.stats->record(handle_response(TransportFailure{curl_easy_strerror(CURLE_OUT_OF_MEMORY)},
                                      b.events[index], b.counters),
                      std::chrono::nanoseconds(0));
      e.batch_step(b);
      continue;
    }
    if (Status encoded = encode_event_body(b.events[index], r->body); !encoded) {
      e.spare_requests.push_back(r);
      e.flushing = nullptr;
      b.summary = false;
      b.next = b.events.size();
      e.batch_step(b);
      co_return std::move(encoded).error().context("serialize event");
    }
    sign_body(e.key, r->body, std::span<char, kSignatureLength>(r->signature, kSignatureLength));
    e.start(*r, b, index);
  }
  e.flushing = nullptr;
  // Strictly sequential: the flush ends with its batch. With a window, it ends once the window
  // has room again, so that a full window keeps the loop from taking events.
  const std::size_t busy = e.max_in_flight == 1 ? 1 : e.max_in_flight;
  while (e.in_flight >= busy) {
    co_await e.slot_free.wait(asio::use_awaitable);
    if (e.abandons != abandons) co_return Status{};
  }
  co_return Status{};
}

asio::awaitable<void> Forwarder::idle() {
  while (engine_->in_flight > 0) co_await engine_->wait_idle(asio::use_awaitable);
}

std::size_t Forwarder::in_flight() const { return engine_->in_flight; }

std::uint64_t Forwarder::answered() const { return engine_->answered; }

std::size_t Forwarder::abandon() {
  Engine& e = *engine_;
  std::size_t dropped = 0;
  if (e.flushing != nullptr) {
    Batch& b = *e.flushing;
    dropped += b.events.size() - b.next;
    b.next = b.events.size();
    b.summary = false;
    e.flushing = nullptr;
    e.batch_step(b);  // a batch with no request open goes back to the spares now
  }
  for (auto& r : e.requests) {
    if (r->batch == nullptr) continue;
    curl_multi_remove_handle(e.multi.get(), r->handle.get());
    r->batch->summary = false;
    ++dropped;
    e.release(*r);
  }
  ++e.abandons;
  e.slot_free.notify();
  return dropped;
}

const std::string& Forwarder::gate_url() const { return engine_->gate_url; }

const ForwardStats& Forwarder::stats() const { return *engine_->stats; }

}  // namespace orvane::forward
