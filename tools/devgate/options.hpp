// devgate's command line: what each option sets, with the help text that lists them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace devgate {

// A fixed answer (--answer) sent instead of a verdict.
struct Answer {
  int status = 200;
  std::string body;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::optional<std::string> secret;
  std::string tls_cert;
  std::string tls_key;
  std::string tls_client_ca;
  bool tls_no_resumption = false;
  std::set<std::string> block_ips;
  std::set<std::uint16_t> alert_ports;
  std::string verdict = "allow";
  std::string reason = "devgate rule";
  std::optional<Answer> answer_all;
  std::map<std::uint16_t, Answer> answer_port;
  long hold_ms = 0;
  std::vector<std::pair<long, long>> hold_from;  // (seconds after start, ms), by time
  std::size_t serve = 0;                         // 0: no limit
  std::uint64_t fail_every = 0;
  long unavailable_ms = 0;
  std::uint64_t too_many_every = 0;
  std::string retry_after;
  std::uint64_t reset_every = 0;
  std::uint64_t close_every = 0;
  std::string record;
  std::string open_record;
  std::string time_record;
  std::size_t threads = 256;
  std::size_t requests_per_connection = 0;  // 0: no limit
  bool quiet = false;
};

// Prints --help and exits 0 when asked; a bad command line exits 2 through usage_error.
Options parse_options(int argc, char** argv);

// "orvane-devgate: MESSAGE" and a pointer to --help on standard error, then exit status 2.
[[noreturn]] void usage_error(const std::string& message);

}  // namespace devgate
