#include "forward/reactor.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/bind_allocator.hpp>
#include <asio/post.hpp>
#include <string>
#include <utility>

namespace orvane::forward {

template <typename Handler>
auto CurlReactor::pooled(Handler handler) {
  return asio::bind_allocator(RoomAllocator<void, Room>(room_), std::move(handler));
}

Result<std::shared_ptr<CurlReactor>> CurlReactor::make(const asio::any_io_executor& executor,
                                                       std::size_t max_connections, Done done) {
  auto reactor = std::make_shared<CurlReactor>(executor, max_connections, std::move(done));
  CurlReactor& r = *reactor;
  r.multi_.reset(curl_multi_init());
  if (!r.multi_) return Error("curl_multi_init returned no handle");
  CURLM* m = r.multi_.get();
  CURLMcode mc = curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, &CurlReactor::on_socket);
  if (mc == CURLM_OK) mc = curl_multi_setopt(m, CURLMOPT_SOCKETDATA, reactor.get());
  if (mc == CURLM_OK) mc = curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, &CurlReactor::on_timer);
  if (mc == CURLM_OK) mc = curl_multi_setopt(m, CURLMOPT_TIMERDATA, reactor.get());
  if (max_connections > 1) {
    // Over TLS the transfers share one connection as HTTP/2 streams when the collector offers
    // it; otherwise each may have a kept-alive connection of its own.
    const long limit = static_cast<long>(std::min<std::size_t>(max_connections, 1L << 30));
    if (mc == CURLM_OK) mc = curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    if (mc == CURLM_OK) mc = curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, limit);
    // libcurl's cache otherwise holds four connections per transfer added at that moment: a
    // window that drains between bursts would close connections and open them again (a TCP
    // and a TLS handshake each) with the next burst.
    if (mc == CURLM_OK) mc = curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, limit);
  }
  if (mc != CURLM_OK) return Error(curl_multi_strerror(mc));
  return reactor;
}

CurlReactor::CurlReactor(const asio::any_io_executor& executor, std::size_t max_connections,
                         Done done)
    : executor_(executor),
      done_(std::move(done)),
      // Two waits per connection, the cancelled ones on their way out, the timer and a post.
      room_(std::make_shared<Room>(std::min<std::size_t>(4 * max_connections + 8, 1024))),
      timer_(executor) {}

CurlReactor::~CurlReactor() {
  // Closes the cached connections through close_socket, which needs the socket table.
  multi_.reset();
  for (auto& s : sockets_) {
    if (s && s->descriptor.is_open()) s->descriptor.release();
  }
}

CURLMcode CurlReactor::add(CURL* handle) {
  drop_closed_idle();
  adding_ = true;
  kick_due_ = false;
  const CURLMcode mc = curl_multi_add_handle(multi_.get(), handle);
  adding_ = false;
  // Straight into the transfer rather than through a posted kick: one reactor round less.
  if (mc == CURLM_OK && kick_due_) act(CURL_SOCKET_TIMEOUT, 0);
  return mc;
}

// A server that ends a kept-alive connection (nginx on reload or after keepalive_timeout) sends
// TLS close_notify and then FIN. libcurl 7.88 judges a cached TLS connection by peeking one byte:
// the close_notify record is a byte, so the connection passes as alive and the next request is
// written into it and lost with its bytes counted as sent. A connection that no transfer uses has
// nothing to read but such an end (HTTP/1.1 has no unsolicited data; an idle HTTP/2 connection
// only GOAWAY or PING, and a new connection costs a handshake at worst), so one that has become
// readable is emptied and shut down here: libcurl's peek then reads the end of the stream, closes
// it and connects anew. One poll per request, over the idle connections only.
void CurlReactor::drop_closed_idle() {
  idle_polls_.clear();
  for (const auto& s : sockets_) {
    if (s && s->connection && s->want == 0) idle_polls_.push_back({s->fd, POLLIN | POLLRDHUP, 0});
  }
  if (idle_polls_.empty()) return;
  if (::poll(idle_polls_.data(), idle_polls_.size(), 0) <= 0) return;
  for (const pollfd& p : idle_polls_) {
    if (p.revents != 0) end_connection(p.fd);
  }
}

void CurlReactor::end_connection(int fd) {
  char sink[512];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  ::shutdown(fd, SHUT_RDWR);
}

// The close can land between the check before a request is added and the moment libcurl has
// chosen the connection (nginx's reload closes every idle connection at once): checked again
// there, on that one connection. Only a connection libcurl is not watching, so never an HTTP/2
// connection that other streams are using.
bool CurlReactor::end_if_closed(curl_socket_t fd) {
  const auto i = static_cast<std::size_t>(fd);
  if (fd < 0 || i >= sockets_.size() || !sockets_[i]) return false;
  const Socket& s = *sockets_[i];
  if (!s.connection || s.want != 0) return false;
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  end_connection(fd);
  return true;
}

void CurlReactor::remove(CURL* handle) { curl_multi_remove_handle(multi_.get(), handle); }

void CurlReactor::limit_connections(std::size_t n) {
  const long limit = static_cast<long>(std::clamp<std::size_t>(n, 1, 1L << 30));
  curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, limit);
}

void CurlReactor::opened(curl_socket_t fd) {
  // The number may have served a descriptor libcurl closed without telling (the resolver's):
  // drop what the reactor still holds for it.
  let_go(fd);
  socket(fd).connection = true;
}

int CurlReactor::close_socket(void* reactor, curl_socket_t fd) {
  static_cast<CurlReactor*>(reactor)->let_go(fd);
  return ::close(fd);
}

int CurlReactor::on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  auto& r = *static_cast<CurlReactor*>(user);
  if (what == CURL_POLL_REMOVE) {
    if (fd >= 0 && static_cast<std::size_t>(fd) < r.sockets_.size() && r.sockets_[fd]) {
      Socket& s = *r.sockets_[fd];
      s.want = 0;
      // A connection's descriptor stays registered while the connection waits in libcurl's
      // cache (no reactor calls per transfer); any other (the resolver's) is let go now, as
      // libcurl closes it without telling.
      if (!s.connection) r.let_go(fd);
    }
    return 0;
  }
  Socket& s = r.socket(fd);
  if (!s.descriptor.is_open()) {
    asio::error_code ec;
    s.descriptor.assign(fd, ec);
    if (ec) return -1;
  }
  s.want = what;
  r.arm(s);
  return 0;
}

int CurlReactor::on_timer(CURLM*, long timeout_ms, void* user) {
  auto& r = *static_cast<CurlReactor*>(user);
  if (timeout_ms < 0) {
    r.deadline_ = Clock::time_point::max();
  } else if (timeout_ms == 0) {
    r.deadline_ = Clock::time_point::max();
    r.kick();
  } else {
    r.deadline_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // A later deadline only moves the mark; the pending wait re-arms itself when it ends
    // early. Re-arming on every call would cost a timer update per transfer.
    if (!r.timer_armed_ || r.deadline_ < r.timer_expiry_) r.arm_timer();
  }
  return 0;
}

CurlReactor::Socket& CurlReactor::socket(curl_socket_t fd) {
  const auto i = static_cast<std::size_t>(fd);
  if (i >= sockets_.size()) sockets_.resize(i + 1);
  if (!sockets_[i]) sockets_[i] = std::make_unique<Socket>(executor_);
  sockets_[i]->fd = fd;
  return *sockets_[i];
}

void CurlReactor::let_go(curl_socket_t fd) {
  const auto i = static_cast<std::size_t>(fd);
  if (fd < 0 || i >= sockets_.size() || !sockets_[i]) return;
  Socket& s = *sockets_[i];
  ++s.generation;
  s.want = 0;
  s.reading = s.writing = false;
  s.connection = false;
  if (std::exchange(s.served, false)) --served_;
  if (s.descriptor.is_open()) s.descriptor.release();  // cancels its waits; never closes
}

void CurlReactor::arm(Socket& s) {
  if ((s.want & CURL_POLL_IN) != 0 && !s.reading) {
    s.reading = true;
    wait(s, asio::posix::stream_descriptor::wait_read);
  }
  if ((s.want & CURL_POLL_OUT) != 0 && !s.writing) {
    s.writing = true;
    wait(s, asio::posix::stream_descriptor::wait_write);
  }
}

void CurlReactor::wait(Socket& s, asio::posix::stream_descriptor::wait_type type) {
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

void CurlReactor::arm_timer() {
  timer_armed_ = true;
  timer_expiry_ = deadline_;
  const std::uint64_t generation = ++timer_generation_;
  timer_.expires_at(deadline_);  // a pending wait ends as cancelled and sees a newer generation
  timer_.async_wait(pooled([weak = weak_from_this(), generation](const asio::error_code& ec) {
    const auto self = weak.lock();
    if (!self || self->timer_generation_ != generation) return;
    self->timer_armed_ = false;
    if (ec || self->deadline_ == Clock::time_point::max()) return;
    if (Clock::now() < self->deadline_) {
      self->arm_timer();
      return;
    }
    self->deadline_ = Clock::time_point::max();
    self->act(CURL_SOCKET_TIMEOUT, 0);
  }));
}

// libcurl wants to run at once; never from inside its own call.
void CurlReactor::kick() {
  if (adding_) {
    kick_due_ = true;
    return;
  }
  if (kick_posted_) return;
  kick_posted_ = true;
  asio::post(executor_, pooled([weak = weak_from_this()] {
               const auto self = weak.lock();
               if (!self) return;
               self->kick_posted_ = false;
               self->act(CURL_SOCKET_TIMEOUT, 0);
             }));
}

void CurlReactor::goaway(std::uint64_t connection, std::uint32_t last_stream_id) {
  for (Goaway& g : goaways_) {
    if (g.connection == connection) {
      g.last_stream_id = std::min(g.last_stream_id, last_stream_id);  // it only ever falls
      return;
    }
  }
  goaways_[next_goaway_] = {connection, last_stream_id};
  next_goaway_ = (next_goaway_ + 1) % goaways_.size();
}

bool CurlReactor::refused_by_goaway(std::uint64_t connection, std::uint32_t stream_id) const {
  return connection != kNoConnection &&
         std::any_of(goaways_.begin(), goaways_.end(), [&](const Goaway& g) {
           return g.connection == connection && stream_id > g.last_stream_id;
         });
}

void CurlReactor::act(curl_socket_t fd, int bits) {
  int running = 0;
  curl_multi_socket_action(multi_.get(), fd, bits, &running);
  collect();
}

// Hands over every transfer libcurl has finished.
void CurlReactor::collect() {
  int queued = 0;
  while (const CURLMsg* msg = curl_multi_info_read(multi_.get(), &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* handle = msg->easy_handle;
    const CURLcode rc = msg->data.result;
    // An answer proves its connection served; once the handle leaves, the connection is no
    // longer its own to ask about.
    long status = 0;
    curl_socket_t fd = CURL_SOCKET_BAD;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status != 0 && curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK &&
        fd >= 0 && static_cast<std::size_t>(fd) < sockets_.size() && sockets_[fd] &&
        sockets_[fd]->connection && !sockets_[fd]->served) {
      sockets_[fd]->served = true;
      ++served_;
    }
    curl_multi_remove_handle(multi_.get(), handle);
    done_(handle, rc);
  }
}

}  // namespace orvane::forward
