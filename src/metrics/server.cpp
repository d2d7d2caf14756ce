#include "metrics/server.hpp"

#include <fmt/format.h>
#include <netdb.h>

#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <list>
#include <string>
#include <thread>

#include "common/listen_address.hpp"

namespace orvane::metrics {
namespace {

using asio::ip::tcp;

// After a failed accept (no descriptor left, say) the next try waits this long, rather than
// spinning on a listener that stays readable.
constexpr std::chrono::milliseconds kAcceptRetry{100};
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

struct Answer {
  int status = 200;
  std::string_view reason = "OK";
  std::string_view content_type = kPlainText;
  std::string body;
  bool allow_header = false;  // 405: says which methods there are
};

// Asio names the resolver's failures in words of its own; the fatal report has always given the
// system's (gai_strerror), which an operator may have met elsewhere.
std::string resolver_words(const asio::error_code& ec) {
  if (ec == asio::error::host_not_found) return gai_strerror(EAI_NONAME);
  if (ec == asio::error::host_not_found_try_again) return gai_strerror(EAI_AGAIN);
  if (ec == asio::error::service_not_found) return gai_strerror(EAI_SERVICE);
  if (ec == asio::error::no_recovery) return gai_strerror(EAI_FAIL);
  return ec.message();
}

// The addresses `at` stands for, or why there are none.
Result<tcp::resolver::results_type> resolve(asio::io_context& io, const ListenAddress& at) {
  tcp::resolver resolver(io);
  asio::error_code ec;
  auto found = resolver.resolve(at.host, std::to_string(at.port),
                                tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return Error("unknown address " + at.host + ": " + resolver_words(ec));
  return found;
}

}  // namespace

struct Server::Impl {
  Impl(Sources s, const Health& h, std::chrono::milliseconds d)
      : sources(std::move(s)), health(h), deadline(d) {}
  // Handlers never block, so the thread ends as soon as the one it runs, if any, returns. The
  // connections still open go with the context, after the thread.
  ~Impl() {
    io.stop();
    if (thread.joinable()) thread.join();
  }

  // One client's exchange: a request head read whole within kHeadTimeout, one answer, then
  // closed; the server's deadline for all of it.
  struct Connection : std::enable_shared_from_this<Connection> {
    Connection(Impl& s, tcp::socket sock)
        : server(s), socket(std::move(sock)), deadline(server.io) {}

    void start() {
      started = std::chrono::steady_clock::now();
      deadline.expires_at(started + kHeadTimeout);
      deadline.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (!ec) self->finish();
      });
      read();
    }

    void read() {
      socket.async_read_some(asio::buffer(chunk), [self = shared_from_this()](
                                                      const asio::error_code& ec, std::size_t n) {
        if (ec || self->done) return self->finish();
        // Only as much as the bound: a client streaming headers cannot grow the request.
        self->request.append(self->chunk.data(), std::min(n, kMaxRequest - self->request.size()));
        if (self->request.find("\r\n\r\n") != std::string::npos ||
            self->request.find("\n\n") != std::string::npos) {
          return self->respond(self->server.answer(self->request));
        }
        if (self->request.size() >= kMaxRequest) {
          return self->respond({431, "Request Header Fields Too Large", kPlainText, "too large\n"});
        }
        self->read();
      });
    }

    void respond(const Answer& a) {
      headed = true;
      // The answer has what is left of the whole deadline.
      deadline.expires_at(started + server.deadline);
      deadline.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (!ec) self->finish();
      });
      const bool head = request.starts_with("HEAD ");
      response = fmt::format(
          "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n",
          a.status, a.reason, a.content_type, a.body.size(),
          a.allow_header ? "Allow: GET, HEAD\r\n" : "");
      if (!head) response += a.body;
      asio::async_write(
          socket, asio::buffer(response),
          [self = shared_from_this()](const asio::error_code&, std::size_t) { self->finish(); });
    }

    // On the server's thread only, once: the slot is free again.
    void finish() {
      if (done) return;
      done = true;
      server.open.erase(place);
      asio::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      deadline.cancel();
    }

    Impl& server;
    tcp::socket socket;
    asio::steady_timer deadline;
    std::chrono::steady_clock::time_point started;
    std::list<Connection*>::iterator place;  // in server.open
    std::array<char, 1024> chunk{};
    std::string request;
    std::string response;
    bool headed = false;  // its whole request head came; it is being answered
    bool done = false;
  };

  void accept() {
    acceptor.async_accept([this](const asio::error_code& ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        retry.expires_after(kAcceptRetry);
        retry.async_wait([this](const asio::error_code& e) {
          if (!e) accept();
        });
        return;
      }
      if (open.size() >= kMaxConnections) make_room();
      auto connection = std::make_shared<Connection>(*this, std::move(socket));
      connection->place = open.insert(open.end(), connection.get());
      connection->start();
      accept();
    });
  }

  // Idle clients must never shut out a scraper: the oldest connection still waiting for its
  // request head goes, and only when every one is being answered, the oldest of all.
  void make_room() {
    for (Connection* c : open) {
      if (!c->headed) return c->finish();
    }
    open.front()->finish();
  }

  // The readiness answer's second line, if any: what the start-up check found, and whether the
  // collector has answered since, so that the body says what is true now.
  std::string readiness_note() const {
    const Health::Note note = health.note();
    if (note.text.empty()) return {};
    const std::int64_t answered = sources.forward.last_answer_ns.load(std::memory_order_relaxed);
    const std::int64_t unreachable =
        sources.forward.last_unreachable_ns.load(std::memory_order_relaxed);
    if (answered <= note.at.time_since_epoch().count()) return note.text + '\n';
    return (unreachable > answered ? "collector unreachable again; " : "collector answers now; ") +
           note.text + '\n';
  }

  Answer answer(std::string_view request) const {
    const std::string_view line = request.substr(0, request.find_first_of("\r\n"));
    const std::size_t sp = line.find(' ');
    const std::string_view method = line.substr(0, sp);
    std::string_view target =
        sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    target = target.substr(0, target.find(' '));
    target = target.substr(0, target.find('?'));
    if (method != "GET" && method != "HEAD") {
      return {405, "Method Not Allowed", kPlainText, "method not allowed\n", true};
    }
    if (target == "/metrics") {
      Answer a{200, "OK", kContentType, {}};
      a.body.reserve(8192);
      write_exposition(a.body, sources, read_process_stats());
      return a;
    }
    if (target == "/healthz") {
      if (health.live()) return {200, "OK", kPlainText, "ok\n"};
      return {503, "Service Unavailable", kPlainText,
              fmt::format("the main loop has not turned for {} s\n", Health::kStale.count())};
    }
    if (target == "/readyz") {
      std::string note = readiness_note();
      if (health.ready()) return {200, "OK", kPlainText, "ready\n" + note};
      return {503, "Service Unavailable", kPlainText, "not ready\n" + note};
    }
    return {404, "Not Found", kPlainText, "not found\n"};
  }

  // Declared first, so it goes last: the sockets below belong to it.
  asio::io_context io{1};
  Sources sources;
  const Health& health;
  const std::chrono::milliseconds deadline;  // for a request and its answer together
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  // Connections open, oldest first; on the server's thread only.
  std::list<Connection*> open;
  std::thread thread;
  std::uint16_t port = 0;
};

Result<Server> Server::start(std::string_view listen, Sources sources, const Health& health,
                             std::chrono::milliseconds deadline) {
  const std::string context = "cannot serve metrics on " + std::string(listen);
  auto at = parse_listen_address(listen);
  if (!at) return std::move(at).error().context(context);
  auto impl = std::make_unique<Impl>(std::move(sources), health, deadline);
  auto found = resolve(impl->io, *at);
  if (!found) return std::move(found).error().context(context);

  // The first address that can be served. SO_REUSEADDR: a restarted sensor binds again at once,
  // while a port that another process listens on stays refused (no SO_REUSEPORT).
  std::string cause = "the address could not be bound";
  for (const auto& entry : *found) {
    const tcp::endpoint endpoint = entry.endpoint();
    asio::error_code ec;
    impl->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(endpoint, ec);
    if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) break;
    cause = ec.message();
    asio::error_code ignored;
    impl->acceptor.close(ignored);
  }
  if (!impl->acceptor.is_open()) return Error::with_cause(context, cause);
  asio::error_code ec;
  impl->port = impl->acceptor.local_endpoint(ec).port();

  impl->accept();
  try {
    impl->thread = std::thread([&io = impl->io] {
      const auto work = asio::make_work_guard(io);
      io.run();
    });
  } catch (const std::exception& e) {
    return Error::with_cause(context, e.what());
  }
  return Server(std::move(impl));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

std::uint16_t Server::port() const { return impl_->port; }

}  // namespace orvane::metrics
