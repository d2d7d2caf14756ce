// orvane-devgate: a development stand-in for the collector. It accepts signed event requests,
// checks each signature, prints each accepted event and answers a verdict chosen by simple rules
// (behaviours.hpp), set on its command line (options.hpp) and written down (record.hpp).
#include <httplib.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>

#include "behaviours.hpp"
#include "options.hpp"
#include "record.hpp"
#include "sockets.hpp"

namespace {

httplib::Server* g_server = nullptr;

extern "C" void on_stop_signal(int) {
  // Only closes the listening socket, which is safe in a signal handler.
  if (g_server != nullptr) g_server->stop();
}

// Plain HTTP or HTTPS, tuned to stand where a real collector would.
std::unique_ptr<httplib::Server> make_server(const devgate::Options& opts) {
  std::unique_ptr<httplib::Server> server;
  if (opts.tls_cert.empty()) {
    server = std::make_unique<httplib::Server>();
  } else {
    server = std::make_unique<httplib::SSLServer>(
        opts.tls_cert.c_str(), opts.tls_key.c_str(),
        opts.tls_client_ca.empty() ? nullptr : opts.tls_client_ca.c_str());
  }
  if (!server->is_valid()) devgate::usage_error("cannot load the TLS certificate or key");
  if (!opts.tls_client_ca.empty() && !opts.tls_no_resumption) {
    // With client certificates, OpenSSL resumes a session only within a session id context;
    // without one it fails every resumed handshake ("session id context uninitialized").
    static constexpr unsigned char kContext[] = "orvane-devgate";
    SSL_CTX_set_session_id_context(static_cast<httplib::SSLServer&>(*server).ssl_context(),
                                   kContext, sizeof kContext - 1);
  }
  // A real collector keeps a sensor's connection open for as long as it is used.
  server->set_keep_alive_max_count(opts.requests_per_connection != 0 ? opts.requests_per_connection
                                                                     : 1'000'000);
  // Answers go out in more than one write; without this, delayed ACKs stall each by ~40 ms.
  server->set_tcp_nodelay(true);
  // A client with a window of requests keeps one connection per request open, each taking a
  // thread while it lasts: httplib's own pool of 8 would serve a window of 64 connections 8 at a
  // time, the rest waiting for one of those to sit idle for 5 s.
  server->new_task_queue = [threads = opts.threads] { return new httplib::ThreadPool(threads); };
  return server;
}

}  // namespace

int main(int argc, char** argv) {
  const devgate::Options opts = devgate::parse_options(argc, argv);
  devgate::Output out(opts.quiet, opts.record);
  const std::unique_ptr<httplib::Server> server = make_server(opts);
  devgate::Timeline timeline(opts);
  devgate::Collector collector(opts, out, timeline);

  server->Options(R"(\*)", devgate::prove_connection);
  server->Post("/kernel-event", [&](const httplib::Request& req, httplib::Response& res) {
    collector.take(req, res);
  });

  const int port = opts.port == 0 ? server->bind_to_any_port(opts.host)
                                  : (server->bind_to_port(opts.host, opts.port) ? opts.port : -1);
  if (port < 0) {
    std::fprintf(stderr, "orvane-devgate: cannot listen on %s:%d\n", opts.host.c_str(), opts.port);
    return 1;
  }
  // httplib listens with a backlog of 5: a client opening a window of connections at once would
  // see the rest of its connects dropped and retried a second later.
  devgate::raise_backlog();
  g_server = server.get();
  signal(SIGINT, on_stop_signal);
  signal(SIGTERM, on_stop_signal);
  out.line(std::string("listening on ") + (opts.tls_cert.empty() ? "http" : "https") + "://" +
               opts.host + ":" + std::to_string(port) + "\n",
           false);
  server->listen_after_bind();
  out.line("received " + std::to_string(collector.accepted()) + " events, rejected " +
               std::to_string(collector.rejected()) + "\n",
           false);
  return 0;
}
