#include "metrics/server.hpp"

#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "common/listen_address.hpp"

namespace orvane::metrics {
namespace {

using Endpoint = ListenAddress;

addrinfo* resolve(const Endpoint& at, std::string& cause) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(at.host.c_str(), std::to_string(at.port).c_str(), &hints, &found);
  if (rc != 0) {
    cause = "unknown address " + at.host + ": " + gai_strerror(rc);
    return nullptr;
  }
  return found;
}

// The server socket's only option: a restarted sensor binds again at once, while a port that
// another process listens on stays refused (no SO_REUSEPORT).
void socket_options(int sock) {
  const int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// The library tells only that binding failed; binding once more tells why.
std::string bind_failure(const Endpoint& at) {
  std::string cause;
  addrinfo* found = resolve(at, cause);
  if (found == nullptr) return cause;
  cause = "the address could not be bound";
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int sock = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (sock < 0) {
      cause = std::strerror(errno);
      continue;
    }
    socket_options(sock);
    if (bind(sock, ai->ai_addr, ai->ai_addrlen) != 0 || listen(sock, 1) != 0) {
      cause = std::strerror(errno);
    }
    close(sock);
  }
  freeaddrinfo(found);
  return cause;
}

}  // namespace

struct Server::Impl {
  explicit Impl(Sources s) : sources(std::move(s)) {}
  ~Impl() {
    http.stop();
    if (thread.joinable()) thread.join();
  }

  Sources sources;
  httplib::Server http;
  std::thread thread;
  std::uint16_t port = 0;
};

Result<Server> Server::start(std::string_view listen, Sources sources) {
  const std::string context = "cannot serve metrics on " + std::string(listen);
  auto endpoint = parse_listen_address(listen);
  if (!endpoint) return std::move(endpoint).error().context(context);
  std::string cause;
  if (addrinfo* found = resolve(*endpoint, cause)) {
    freeaddrinfo(found);
  } else {
    return Error::with_cause(context, cause);
  }

  auto impl = std::make_unique<Impl>(std::move(sources));
  auto& http = impl->http;
  // Scrapes come seconds apart: two threads, and no connection kept open to hold one of them.
  http.new_task_queue = [] { return new httplib::ThreadPool(2); };
  http.set_keep_alive_max_count(1);
  // A client that connects and stays silent must not hold the stop's end for long.
  http.set_read_timeout(1, 0);
  http.set_write_timeout(1, 0);
  http.set_socket_options(socket_options);
  http.Get("/metrics", [&s = impl->sources](const httplib::Request&, httplib::Response& res) {
    std::string body;
    body.reserve(4096);
    write_exposition(body, s, read_process_stats());
    res.set_content(std::move(body), std::string(kContentType).c_str());
  });
  if (endpoint->port == 0) {
    const int port = http.bind_to_any_port(endpoint->host);
    if (port <= 0) return Error::with_cause(context, bind_failure(*endpoint));
    impl->port = static_cast<std::uint16_t>(port);
  } else {
    if (!http.bind_to_port(endpoint->host, endpoint->port)) {
      return Error::with_cause(context, bind_failure(*endpoint));
    }
    impl->port = endpoint->port;
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  try {
    impl->thread = std::thread([&http, ended] {
      http.listen_after_bind();
      ended->store(true);
    });
  } catch (const std::exception& e) {
    return Error::with_cause(context, e.what());
  }
  // A stop() before the listening loop has begun would be missed and the join would hang, so
  // the server is handed out only once it runs.
  while (!http.is_running()) {
    if (ended->load()) return Error::with_cause(context, "the server ended at once");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return Server(std::move(impl));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

std::uint16_t Server::port() const { return impl_->port; }

}  // namespace orvane::metrics
