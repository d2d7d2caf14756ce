/*
 * Runs nginx from a filled-in configuration template and reads back what it logged. The
 * constructor checks the upstream address, puts certificates and configuration into the object's
 * temporary directory, then starts nginx on a free port and waits until it accepts a connection.
 * The log methods read that directory's files afresh at each call and cache nothing, so later
 * calls can return more. most_at_once needs no running front: it works on the parsed requests
 * alone.
 */
#include "support/h2front.hpp"

#include "support/loopback.hpp"
#include "support/trust.hpp"
#include "support/wait.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace orvane::test {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a `to` that contains `from` is not expanded
  // again. `from` must not be empty: it would match everywhere and the loop would not end.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string replace_each(std::string text,
                         const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Each pair works on the result of those before it, so a value may itself hold a placeholder
  // that a later pair fills.
  for (const auto& [from, to] : pairs) text = replace_all(std::move(text), from, to);
  return text;
}

// A port nobody listens on right now. nginx binds it itself, so another process may take it in
// between: the caller retries on "Address already in use".
int free_port() { return bind_loopback(0).port; }

bool accepts(int port) { return bool(connect_loopback(static_cast<std::uint16_t>(port))); }

}  // namespace

std::size_t most_at_once(const std::vector<FrontRequest>& requests, double slack_s) {
  // The count is highest just after some request started.
  std::size_t most = 0;
  for (const FrontRequest& r : requests) {
    // With 5 ms of slack, requests 10.000-10.100 and 10.097-10.200 are sampled at 10.005 and
    // 10.102; each sample finds one open, so the result is 1. A request no longer than the slack
    // is already over at its own sample.
    const double t = r.start + slack_s;
    const auto open = std::count_if(requests.begin(), requests.end(), [&](const FrontRequest& o) {
      return o.start <= t && t < o.end;
    });
    most = std::max(most, static_cast<std::size_t>(open));
  }
  return most;
}

H2Front::H2Front(const std::string& upstream, const FrontOptions& options) {
  std::smatch m;
  if (!std::regex_match(upstream, m, std::regex(R"(http://([^/]+:\d+)/?)"))) {
    throw std::runtime_error("H2Front: upstream must be http://ADDR:PORT, got " + upstream);
  }
  const std::string upstream_address = m[1];
  const Certificates certificates = make_authority(dir_.dir());
  write_bundle_with(dir_.path("bundle.pem"), certificates.ca);
  const std::string conf = read_file(ORVANE_H2FRONT_CONF);
  // read_file returns an empty string for a file it cannot open, so this catches a missing
  // template too.
  if (conf.empty()) throw std::runtime_error("cannot read " + std::string(ORVANE_H2FRONT_CONF));
  const std::string& client_ca = options.client_ca;
  if (!client_ca.empty()) {
    std::filesystem::create_directory(dir_.path("server.d"));
    std::ofstream(dir_.path("server.d/client-ca.conf"))
        << "ssl_client_certificate " << client_ca << ";\nssl_verify_client on;\n";
  }

  // README's recipe, with the socket in the front's directory.
  const std::string backup = "server unix:@DIR@/unavailable.sock backup;";
  // nginx turns to a backup server only when the primary one is unavailable. max_fails=0 keeps it
  // from marking the collector as failed, so later requests still try the collector first.
  const std::string unavailable =
      "server {\n"
      "    listen unix:@DIR@/unavailable.sock;\n"
      "    location / {\n"
      "      add_header Retry-After 1 always;\n"
      "      return 503;\n"
      "    }\n"
      "  }";
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    // An "Address already in use" left from the previous attempt would make a different failure
    // look like another port conflict.
    std::filesystem::remove(dir_.path("error.log"));
    // The temporary stream closes at the end of this statement, so the file is complete before
    // nginx starts. @DIR@ comes a second time at the end because the backup and unavailable values
    // bring in new ones.
    std::ofstream(dir_.path("nginx.conf"))
        << replace_each(conf, {{"@DIR@", dir_.dir()},
                               {"@LISTEN@", "127.0.0.1:" + std::to_string(port_)},
                               {"@UPSTREAM@", upstream_address},
                               {"@HTTP2@", options.http2 ? "http2" : ""},
                               {"@KEEPALIVE_REQUESTS@", options.keepalive_requests},
                               {"@KEEPALIVE_TIMEOUT@", options.keepalive_timeout},
                               {"@UPSTREAM_PARAMS@", options.unavailable_503 ? "max_fails=0" : ""},
                               {"@UPSTREAM_BACKUP@", options.unavailable_503 ? backup : ""},
                               {"@UNAVAILABLE_SERVER@", options.unavailable_503 ? unavailable : ""},
                               {"@DIR@", dir_.dir()}});
    // setpriv's parent-death signal reaches nginx when the test ends without running this
    // object's destructor (a crash, a kill).
    nginx_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/setpriv", "--pdeathsig", "KILL", "--", "/usr/sbin/nginx",
                                 "-e", dir_.path("error.log"), "-p", dir_.dir(), "-c",
                                 dir_.path("nginx.conf"), "-g", "daemon off;"},
        Env{});
    bool up = false;
    // An early exit of nginx ends the wait as well; only `up` tells success from that or from a
    // timeout.
    wait_until([&] { return (up = accepts(port_)) || nginx_->poll_exit(); },
               std::chrono::seconds(10), std::chrono::milliseconds(10));
    if (up) return;
    nginx_->kill_and_wait();
    // Only a port conflict can be cured by a new port; other failures go straight to the throw.
    if (error_log().find("Address already in use") == std::string::npos) break;
  }
  // Gathered before the reset, which destroys the Child that holds nginx's error output.
  const std::string why = error_log() + nginx_->err();
  nginx_.reset();
  throw std::runtime_error("nginx did not start: " + why);
}

// Members go in reverse order of declaration: nginx_ is killed first, then dir_ removes the files
// it was using.
H2Front::~H2Front() = default;

std::string H2Front::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string H2Front::ca_file() const { return dir_.path("ca.pem"); }

std::string H2Front::error_log() const { return read_file(dir_.path("error.log")); }

std::vector<FrontRequest> H2Front::requests() const {
  std::vector<FrontRequest> out;
  // A last line without its newline is left out, so an entry still being written is not parsed.
  for (const std::string& line : complete_lines(dir_.path("access.log"))) {
    std::istringstream in(line);
    FrontRequest r;
    double duration = 0;
    in >> r.connection >> r.connection_requests >> duration >> r.end >> r.protocol >> r.status;
    if (!in) throw std::runtime_error("unexpected access log line: " + line);
    // The log gives the end and the duration: 100.500 and 0.250 make a start of 100.250.
    r.start = r.end - duration;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<FrontRequest> H2Front::requests(std::size_t expected) const {
  std::vector<FrontRequest> out;
  // On a timeout the lines read last are returned without an error, so callers must check the
  // size.
  wait_until(
      [&] {
        out = requests();
        return out.size() >= expected;
      },
      std::chrono::seconds(5));
  return out;
}

int H2Front::run_trusting(const std::function<int()>& fn) const {
  // The qualified name is needed: a plain run_trusting would find this member instead of the free
  // function.
  return test::run_trusting(dir_.path("bundle.pem"), fn);
}

}  // namespace orvane::test
