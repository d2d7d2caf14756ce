// orvane-devgate: a development stand-in for the collector. It accepts signed event requests,
// checks each signature, prints each accepted event and answers a verdict chosen by simple rules.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// A raw string, so the text prints exactly as laid out. parse_options matches option names on its
// own, so an option or default changed there must be changed here by hand.
constexpr std::string_view kHelp = R"(Usage: orvane-devgate --hmac-secret SECRET [OPTIONS]

A development collector: accepts POST /kernel-event requests, checks their X-Orvane-Signature
(HMAC-SHA256 of the body, lower-case hex) and answers each accepted event with a JSON verdict.
A request with a wrong or missing signature gets 401. The secret is never printed.

Options:
  --listen ADDR:PORT      address to listen on (default 127.0.0.1:0; port 0 picks a free port)
  --hmac-secret SECRET    shared secret; ORVANE_HMAC_SECRET is used when the option is absent
  --tls-cert FILE         serve HTTPS with this PEM certificate (needs --tls-key)
  --tls-key FILE          PEM private key for --tls-cert
  --tls-client-ca FILE    with --tls-cert: demand a client certificate issued by an authority
                          in this PEM file; a client without one fails the TLS handshake
  --tls-no-resumption     with --tls-client-ca: set no TLS session id context, so that every
                          resumed session fails its handshake, as at a server that was never
                          told how to resume with client certificates
  --block-ip IP           verdict "block" for events whose src_ip is IP (repeatable)
  --alert-port PORT       verdict "alert" for events whose dst_port is PORT (repeatable)
  --verdict WORD          verdict for every other event (default "allow")
  --reason TEXT           "reason" sent with block and alert verdicts (default "devgate rule")
  --answer [PORT=]STATUS[:BODY]
                          answer STATUS with BODY sent verbatim (default empty) instead of a
                          verdict: for events whose dst_port is PORT, or without PORT for every
                          event; a PORT rule wins over the rule for every event (repeatable)
  --hold-ms MS            wait MS milliseconds before answering an accepted event
  --hold-from S:MS        from S seconds after start, hold each answer MS milliseconds
                          instead (repeatable: a latency schedule, e.g. --hold-ms 20
                          --hold-from 5:200 --hold-from 15:20)
  --serve N               hold and answer at most N accepted events at once; the others wait
                          their turn, as at a collector with N workers (default: no limit)
  --fail-every N          answer 500 (empty body) to every Nth accepted event instead
  --unavailable-ms MS     answer 503 to every request for the first MS milliseconds, as a
                          collector that is starting; such a request is not an event
  --too-many-every N      answer 429 to every Nth request with a good signature instead of
                          taking it; such a request is not an event
  --retry-after VALUE     send "Retry-After: VALUE" with every 503 and 429 answer
  --reset-every N         reset the connection (TCP RST, no answer) on every Nth accepted
                          event instead of answering it (plain HTTP only)
  --close-every N         close the connection (TCP FIN, no answer; over TLS without
                          close_notify) on every Nth accepted event instead of answering it
  --record FILE           append the line of each accepted event to FILE
  --time-record FILE      append "event N at=A us=T" for each accepted event to FILE: A the
                          microseconds since devgate started when the request was read, T those
                          from then to its answer, waiting for a worker included
  --open-record FILE      append "event N open=K" for each accepted event to FILE: K requests,
                          this one included, were being answered when it was accepted
  --requests-per-connection N
                          close each connection after answering N requests on it, as nginx
                          does after keepalive_requests (default: never)
  --threads N             answer up to N connections at once (default 256)
  --quiet                 leave the per-event lines out of standard output
  -h, --help              show this help and exit

Rules, first match wins: --unavailable-ms, --too-many-every, --reset-every, --close-every, --fail-every, --answer for the port, --answer for every event, --block-ip,
--alert-port, then --verdict.

"OPTIONS *" is answered 204 with "Allow: POST, OPTIONS" and takes no event: the sensor proves a
new connection with it before an event rides on it.

Output (standard output, one line each):
  listening on http://ADDR:PORT                     once ready (https:// with --tls-cert)
  event N conn=IP:PORT sig=SIGNATURE body=BODY      an accepted event, N counting from 1
  rejected N conn=IP:PORT REASON                    a request answered 401, 400, 503 or 429
  reset N conn=IP:PORT failed                       --reset-every found no socket to reset
  close N conn=IP:PORT failed                       --close-every found no socket to close
  received N events, rejected M                     after SIGINT or SIGTERM
)";

struct Answer {
  int status = 200;
  std::string body;
};

// The initialisers are what a run without the option uses. For the "every Nth" counts 0 means off:
// parse_options refuses an explicit 0, and main tests for 0 before it takes a remainder, so it
// never divides by zero.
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

// Reads the whole of `text` as a decimal number from 0 to `max`, or gives nullopt. from_chars
// takes no leading space or plus sign and reports overflow as an error, and the test on `end`
// refuses trailing characters: "80x" stops at the x and fails, as does an empty text.
template <typename T>
std::optional<T> parse_number(std::string_view text, T max) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > max) {
    return std::nullopt;
  }
  return value;
}

// Being [[noreturn]], it lets callers dereference a parsed optional straight after the check.
// std::exit does not unwind the stack, so destructors of main's locals do not run.
[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "orvane-devgate: %s\nTry --help.\n", message.c_str());
  std::exit(2);
}

// "[PORT=]STATUS[:BODY]"
void parse_answer(std::string_view text, Options& opts) {
  std::optional<std::uint16_t> port;
  // A '=' marks a port only when it comes before the first ':', since a body may hold '=' itself.
  // "8080=503:busy" has '=' at 4 and ':' at 8: port 8080, status 503, body "busy". "200:a=b" has
  // ':' at 3 and '=' at 5: no port, body "a=b".
  const auto eq = text.find('=');
  const auto colon = text.find(':');
  if (eq != std::string_view::npos && (colon == std::string_view::npos || eq < colon)) {
    port = parse_number<std::uint16_t>(text.substr(0, eq), 65535);
    if (!port) usage_error("--answer: bad port in '" + std::string(text) + "'");
    text.remove_prefix(eq + 1);
  }
  Answer answer;
  // Searched again because remove_prefix has shifted the text. Only the first ':' splits; with
  // none, substr(0, npos) takes all of the text as the status.
  const auto sep = text.find(':');
  const auto status = parse_number<int>(text.substr(0, sep), 999);
  if (!status || *status < 100) usage_error("--answer: bad status in '" + std::string(text) + "'");
  answer.status = *status;
  if (sep != std::string_view::npos) answer.body = text.substr(sep + 1);
  if (port) {
    opts.answer_port[*port] = std::move(answer);
  } else {
    opts.answer_all = std::move(answer);
  }
}

// Walks the arguments once, then checks the rules that span several options, which cannot be
// tested until all are read. A failed check leaves through usage_error, so main can rely on these
// rules for the Options it gets back.
Options parse_options(int argc, char** argv) {
  Options opts;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
      std::exit(0);
    }
    if (arg == "--quiet") {
      opts.quiet = true;
      continue;
    }
    if (arg == "--tls-no-resumption") {
      opts.tls_no_resumption = true;
      continue;
    }
    // From here on each option takes a value, and the next argument is used as it is, even when it
    // looks like an option: "--reason --quiet" sets the reason to "--quiet". An unknown name at
    // the end of the line also stops here, hence the two-way message.
    if (i + 1 >= argc) usage_error("unknown option or missing value: " + std::string(arg));
    const std::string value = argv[++i];
    if (arg == "--listen") {
      const auto colon = value.rfind(':');
      const auto port = colon == std::string::npos
                            ? std::nullopt
                            : parse_number<int>(std::string_view(value).substr(colon + 1), 65535);
      if (!port || colon == 0) usage_error("--listen wants ADDR:PORT, got '" + value + "'");
      opts.host = value.substr(0, colon);
      opts.port = *port;
    } else if (arg == "--hmac-secret") {
      opts.secret = value;
    } else if (arg == "--tls-cert") {
      opts.tls_cert = value;
    } else if (arg == "--tls-key") {
      opts.tls_key = value;
    } else if (arg == "--tls-client-ca") {
      opts.tls_client_ca = value;
    } else if (arg == "--block-ip") {
      opts.block_ips.insert(value);
    } else if (arg == "--alert-port") {
      const auto port = parse_number<std::uint16_t>(value, 65535);
      if (!port) usage_error("--alert-port: bad port '" + value + "'");
      opts.alert_ports.insert(*port);
    } else if (arg == "--verdict") {
      opts.verdict = value;
    } else if (arg == "--reason") {
      opts.reason = value;
    } else if (arg == "--answer") {
      parse_answer(value, opts);
    } else if (arg == "--hold-ms") {
      const auto ms = parse_number<long>(value, 3'600'000);
      if (!ms) usage_error("--hold-ms: bad value '" + value + "'");
      opts.hold_ms = *ms;
    } else if (arg == "--unavailable-ms") {
      const auto ms = parse_number<long>(value, 3'600'000);
      if (!ms) usage_error("--unavailable-ms: bad value '" + value + "'");
      opts.unavailable_ms = *ms;
    } else if (arg == "--too-many-every") {
      const auto n = parse_number<std::uint64_t>(value, UINT64_MAX);
      if (!n || *n == 0) usage_error("--too-many-every: bad count '" + value + "'");
      opts.too_many_every = *n;
    } else if (arg == "--retry-after") {
      opts.retry_after = value;
    } else if (arg == "--hold-from") {
      const auto colon = value.find(':');
      const auto at = parse_number<long>(std::string_view(value).substr(0, colon), 86'400);
      const auto ms = colon == std::string::npos
                          ? std::nullopt
                          : parse_number<long>(std::string_view(value).substr(colon + 1), 600'000);
      if (!at || !ms) usage_error("--hold-from wants S:MS, got '" + value + "'");
      opts.hold_from.emplace_back(*at, *ms);
      // Sorted after each insertion, so the order of the options does not matter: the handler
      // takes the last entry that is due. For two entries with the same S the pair order puts the
      // larger MS last, and that one wins.
      std::sort(opts.hold_from.begin(), opts.hold_from.end());
    } else if (arg == "--fail-every" || arg == "--reset-every" || arg == "--close-every") {
      const auto n = parse_number<std::uint64_t>(value, 1'000'000);
      if (!n || *n == 0) usage_error(std::string(arg) + ": bad count '" + value + "'");
      (arg == "--fail-every"    ? opts.fail_every
       : arg == "--reset-every" ? opts.reset_every
                                : opts.close_every) = *n;
    } else if (arg == "--record") {
      opts.record = value;
    } else if (arg == "--open-record") {
      opts.open_record = value;
    } else if (arg == "--time-record") {
      opts.time_record = value;
    } else if (arg == "--serve") {
      const auto n = parse_number<std::size_t>(value, 4096);
      if (!n || *n == 0) usage_error("--serve: bad count '" + value + "'");
      opts.serve = *n;
    } else if (arg == "--requests-per-connection") {
      const auto n = parse_number<std::size_t>(value, 1'000'000);
      if (!n || *n == 0) usage_error("--requests-per-connection: bad count '" + value + "'");
      opts.requests_per_connection = *n;
    } else if (arg == "--threads") {
      const auto n = parse_number<std::size_t>(value, 4096);
      if (!n || *n == 0) usage_error("--threads: bad count '" + value + "'");
      opts.threads = *n;
    } else {
      usage_error("unknown option: " + std::string(arg));
    }
  }
  if (!opts.secret) {
    if (const char* env = std::getenv("ORVANE_HMAC_SECRET")) opts.secret = env;
  }
  if (!opts.secret) usage_error("--hmac-secret (or ORVANE_HMAC_SECRET) is required");
  if (opts.tls_cert.empty() != opts.tls_key.empty()) {
    usage_error("--tls-cert and --tls-key go together");
  }
  // main relies on this when it casts the server to SSLServer: a client CA implies a certificate,
  // which is what selects the TLS server.
  if (!opts.tls_client_ca.empty() && opts.tls_cert.empty()) {
    usage_error("--tls-client-ca needs --tls-cert");
  }
  if (opts.reset_every != 0 && !opts.tls_cert.empty()) {
    usage_error("--reset-every works with plain HTTP only");
  }
  if (opts.tls_no_resumption && opts.tls_client_ca.empty()) {
    usage_error("--tls-no-resumption needs --tls-client-ca");
  }
  return opts;
}

// Checked independently of the sensor's own signing code, with OpenSSL's one-shot HMAC.
bool signature_matches(const std::string& secret, const std::string& body, std::string_view given) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  static const unsigned char kEmpty = 0;
  const void* key = secret.empty() ? static_cast<const void*>(&kEmpty) : secret.data();
  // Fills `digest` and sets `length`, 32 bytes for SHA-256. A null return is an OpenSSL failure
  // and counts as a mismatch.
  if (HMAC(EVP_sha256(), key, static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest,
           &length) == nullptr) {
    return false;
  }
  char expected[2 * EVP_MAX_MD_SIZE];
  constexpr char kHex[] = "0123456789abcdef";
  // Two characters per byte, high half first: byte 0xA7 at i = 3 puts 'a' in expected[6] and '7'
  // in expected[7]. 32 bytes give 64 characters with no terminating NUL, so the comparison goes by
  // length; upper-case hex in the header does not match.
  for (unsigned int i = 0; i < length; ++i) {
    expected[2 * i] = kHex[digest[i] >> 4];
    expected[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  // Same length first (a public fact), then a comparison whose time does not depend on the bytes.
  return given.size() == 2 * length && CRYPTO_memcmp(expected, given.data(), given.size()) == 0;
}

// Writes whole lines to standard output and the record file; handlers run on several threads.
class Output {
 public:
  Output(bool quiet, const std::string& record_path) : quiet_(quiet) {
    if (!record_path.empty()) {
      record_ = std::fopen(record_path.c_str(), "a");
      if (record_ == nullptr) usage_error("cannot open --record file '" + record_path + "'");
    }
  }
  ~Output() {
    if (record_ != nullptr) std::fclose(record_);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void line(const std::string& text, bool per_event) {
    std::lock_guard lock(mutex_);
    if (!per_event || !quiet_) {
      std::fwrite(text.data(), 1, text.size(), stdout);
      // Flushed per line, so that a program reading through a pipe sees it at once; stdout is
      // otherwise block-buffered when it is not a terminal.
      std::fflush(stdout);
    }
    if (per_event && record_ != nullptr) {
      std::fwrite(text.data(), 1, text.size(), record_);
      std::fflush(record_);
    }
  }

 private:
  bool quiet_;
  std::FILE* record_ = nullptr;
  std::mutex mutex_;
};

// Aborts the connection from `remote_ip`:`remote_port` to local port `local_port` with a TCP
// reset. httplib does not hand its socket to handlers, so it is found among our descriptors; it
// is then swapped for /dev/null, which closes the socket (a zero linger turns that close into a
// reset) while httplib goes on with a descriptor that stays valid and fails every socket call.
// Ends the connection under the request being handled: with a reset (RST) when `abort`, else
// with an orderly close (FIN). The request has been read, so nothing unread forces a reset.
bool end_connection(const std::string& remote_ip, int remote_port, int local_port, bool abort) {
  // Opened once, on first use, and kept for the life of the process. Initialisation of a
  // function-local static is thread-safe, so handlers may arrive here together.
  static const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return false;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    // These calls fail on anything but a connected socket, which passes over plain files, the
    // listening socket and the descriptor of the directory walk itself. Only IPv4 connections are
    // matched.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        local.sin_family != AF_INET || peer.sin_family != AF_INET) {
      continue;
    }
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    // Ports are compared in host order and the address as text, the form in which the request
    // carries them. The remote port is needed too, since one client may hold many connections to
    // this port.
    if (ntohs(local.sin_port) != local_port || ntohs(peer.sin_port) != remote_port ||
        remote_ip != ip) {
      continue;
    }
    // Linger has to be set before dup2, which is what closes the socket: on with a time of 0 makes
    // that close drop unsent data and send RST.
    if (abort) {
      const linger abort_on_close{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    }
    // dup2 closes and replaces in one step, so the number is never free for another thread's
    // accept to pick up in between; httplib would otherwise go on to use that other connection.
    return ::dup2(devnull, fd) == fd;
  }
  return false;
}

std::string rejected_line(std::uint64_t n, const std::string& conn, std::string_view why) {
  return "rejected " + std::to_string(n) + " conn=" + conn + " " + std::string(why) + "\n";
}

// At most `n` events held and answered at once, the others waiting in arrival order.
class Workers {
 public:
  explicit Workers(std::size_t n) : free_(n) {}
  // Takes a ticket and waits until it is called and a slot is free. With 2 slots, tickets 0 and 1
  // pass at once and leave free_ at 0 and serving_ at 2; ticket 2 waits until a leave() makes
  // free_ 1. Testing the ticket as well as free_ keeps a late arrival from overtaking those who
  // wait.
  void enter() {
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    changed_.wait(lock, [&] { return free_ > 0 && ticket == serving_; });
    --free_;
    ++serving_;
    // Needed besides the call in leave(): after two quick leave() calls ticket 3 may wake first,
    // find serving_ still at 2 and sleep again, and this call wakes it once ticket 2 has moved
    // serving_ on.
    changed_.notify_all();
  }
  // Must pair with an enter() that has returned, or free_ grows past the limit. It wakes all
  // waiters because they share one condition variable, and a single wake-up could go to a ticket
  // whose turn has not come.
  void leave() {
    std::lock_guard lock(mutex_);
    ++free_;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t free_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

httplib::Server* g_server = nullptr;

extern "C" void on_stop_signal(int) {
  // Only closes the listening socket, which is safe in a signal handler.
  if (g_server != nullptr) g_server->stop();
}

}  // namespace

// The order matters: the request handler captures main's locals by reference, so they are set up
// before it is registered and must live until listen_after_bind returns.
int main(int argc, char** argv) {
  const Options opts = parse_options(argc, argv);
  Output out(opts.quiet, opts.record);

  std::unique_ptr<httplib::Server> server;
  if (opts.tls_cert.empty()) {
    server = std::make_unique<httplib::Server>();
  } else {
    server = std::make_unique<httplib::SSLServer>(
        opts.tls_cert.c_str(), opts.tls_key.c_str(),
        opts.tls_client_ca.empty() ? nullptr : opts.tls_client_ca.c_str());
  }
  // A plain Server reports itself valid, so in practice this catches a failed TLS set-up.
  if (!server->is_valid()) usage_error("cannot load the TLS certificate or key");
  if (!opts.tls_client_ca.empty() && !opts.tls_no_resumption) {
    // With client certificates, OpenSSL resumes a session only within a session id context;
    // without one it fails every resumed handshake ("session id context uninitialized").
    static constexpr unsigned char kContext[] = "orvane-devgate";
    // The cast holds because parse_options accepts a client CA only along with a certificate. The
    // length leaves out the terminating NUL: 15 - 1 = 14 bytes.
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

  // Zero point for --unavailable-ms, --hold-from and the at= figure. It is taken before the bind,
  // so these times begin slightly before the listening line appears. steady_clock is not moved by
  // changes to the system time.
  const auto started = std::chrono::steady_clock::now();
  // Without a limit this has zero slots and enter() would wait forever, so the handler calls it
  // only when opts.serve is not 0.
  Workers workers(opts.serve);
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> rejected{0};
  std::atomic<std::uint64_t> signed_requests{0};  // with a good signature: counts --too-many-every
  std::atomic<std::uint64_t> open{0};             // accepted requests not answered yet
  std::FILE* open_record = nullptr;
  if (!opts.open_record.empty()) {
    open_record = std::fopen(opts.open_record.c_str(), "a");
    if (open_record == nullptr)
      usage_error("cannot open --open-record file '" + opts.open_record + "'");
  }
  // Guards the --time-record file as well as the --open-record file.
  std::mutex open_record_mutex;
  std::FILE* time_record = nullptr;
  if (!opts.time_record.empty()) {
    time_record = std::fopen(opts.time_record.c_str(), "a");
    if (time_record == nullptr) {
      usage_error("cannot open --time-record file '" + opts.time_record + "'");
    }
  }
  const std::string& secret = *opts.secret;

  // A sensor proves a new connection with "OPTIONS *" (RFC 9110, 9.3.7) before an event rides
  // on it: answered at once, outside the workers, and no event.
  server->Options(R"(\*)", [](const httplib::Request&, httplib::Response& res) {
    res.status = 204;
    res.set_header("Allow", "POST, OPTIONS");
  });

  // Checks run in a set order: signature, start-up window, every-Nth refusal, JSON; only then is
  // the request numbered as an event. From there local objects do the clean-up on whichever return
  // ends the handler. The reset, close and failure rules come after the hold, so these outcomes
  // are delayed too.
  server->Post("/kernel-event", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string conn = req.remote_addr + ":" + std::to_string(req.remote_port);
    const std::string signature = req.get_header_value("X-Orvane-Signature");
    // A refusal here moves only `rejected`. The counters behind --too-many-every and the event
    // rules stay put, so requests with a bad signature do not shift which later request those
    // rules hit.
    if (!signature_matches(secret, req.body, signature)) {
      out.line(rejected_line(++rejected, conn, "bad signature"), false);
      res.status = 401;
      return;
    }
    const auto not_now = [&](int status) {
      res.status = status;
      if (!opts.retry_after.empty()) res.set_header("Retry-After", opts.retry_after);
      out.line(rejected_line(++rejected, conn, std::to_string(status)), false);
    };
    if (opts.unavailable_ms > 0 && std::chrono::steady_clock::now() - started <
                                       std::chrono::milliseconds(opts.unavailable_ms)) {
      not_now(503);
      return;
    }
    // Counted after the start-up window, so 503 answers do not use up a turn, while a signed
    // request with a bad body does. With --too-many-every 3, signed requests 3, 6 and 9 get 429.
    if (const std::uint64_t n = ++signed_requests;
        opts.too_many_every != 0 && n % opts.too_many_every == 0) {
      not_now(429);
      return;
    }
    // With exceptions off, a parse error gives a discarded value, for which is_object() is false.
    // Arrays, strings and numbers are valid JSON but are refused as well, since the lookups below
    // need an object.
    const auto event = nlohmann::json::parse(req.body, nullptr, false);
    if (!event.is_object()) {
      out.line(rejected_line(++rejected, conn, "bad body"), false);
      res.status = 400;
      return;
    }
    // Incremented past the last refusal, so event numbers have no gaps. Lines may still appear out
    // of order, as the number is taken before the output lock.
    const std::uint64_t number = ++accepted;
    const std::uint64_t open_now = ++open;
    // Written when the handler ends, that is when the answer is ready to go.
    struct Timing {
      std::FILE* file;
      std::mutex& mutex;
      std::uint64_t number;
      std::chrono::steady_clock::time_point started;
      // Evaluated when `timing` is created, before the wait for a worker and the hold, which are
      // thus part of T.
      std::chrono::steady_clock::time_point read = std::chrono::steady_clock::now();
      ~Timing() {
        if (file == nullptr) return;
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - read);
        // An event read 1.2 s after start whose handler ends 20 ms later gives at=1200000
        // us=20000.
        const auto at = std::chrono::duration_cast<std::chrono::microseconds>(read - started);
        std::lock_guard lock(mutex);
        std::fprintf(file, "event %llu at=%lld us=%lld\n", static_cast<unsigned long long>(number),
                     static_cast<long long>(at.count()), static_cast<long long>(us.count()));
        std::fflush(file);
      }
    } timing{time_record, open_record_mutex, number, started};
    // Locals are destroyed in reverse order: the worker is given back first, then `open` drops,
    // and the timing line is written last. Being a destructor, it lowers `open` on every way out,
    // an exception included.
    struct Answered {
      std::atomic<std::uint64_t>& open;
      ~Answered() { --open; }
    } answered{open};
    if (open_record != nullptr) {
      std::lock_guard lock(open_record_mutex);
      std::fprintf(open_record, "event %llu open=%llu\n", static_cast<unsigned long long>(number),
                   static_cast<unsigned long long>(open_now));
      std::fflush(open_record);
    }
    out.line("event " + std::to_string(number) + " conn=" + conn + " sig=" + signature +
                 " body=" + req.body + "\n",
             true);
    // A worker for this event, when their number is limited; held until the handler ends.
    struct Worker {
      Workers* workers;
      ~Worker() {
        if (workers != nullptr) workers->leave();
      }
    } worker{opts.serve != 0 ? &workers : nullptr};
    // The event line is already out, so an event still waiting here shows in the record. While it
    // waits it keeps its thread of the pool.
    if (opts.serve != 0) workers.enter();
    long hold_ms = opts.hold_ms;
    const auto since = std::chrono::steady_clock::now() - started;
    // The list is sorted, so the last entry that is due wins. With --hold-ms 20, --hold-from 5:200
    // and --hold-from 15:20, an event at 3 s is held 20 ms, at 7 s 200 ms, at 16 s 20 ms. The
    // clock is read after the wait for a worker, so a queued event gets the hold in force when its
    // turn comes.
    for (const auto& [at, ms] : opts.hold_from) {
      if (since >= std::chrono::seconds(at)) hold_ms = ms;
    }
    if (hold_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
    // Tested before the other two rules: with --reset-every 2 and --fail-every 3, event 3 gets 500
    // but event 6 is reset. Numbers start at 1, so the first event is hit only when N is 1.
    if (opts.reset_every != 0 && number % opts.reset_every == 0) {
      if (!end_connection(req.remote_addr, req.remote_port, req.local_port, true)) {
        out.line("reset " + std::to_string(number) + " conn=" + conn + " failed\n", false);
      }
      return;
    }
    if (opts.close_every != 0 && number % opts.close_every == 0) {
      if (!end_connection(req.remote_addr, req.remote_port, req.local_port, false)) {
        out.line("close " + std::to_string(number) + " conn=" + conn + " failed\n", false);
      }
      return;
    }
    if (opts.fail_every != 0 && number % opts.fail_every == 0) {
      res.status = 500;
      return;
    }

    const std::string ip = event.value("src_ip", std::string());
    const auto port_it = event.find("dst_port");
    // is_number_unsigned holds for JSON integers without a minus sign. A missing port, a string
    // such as "443", a fraction or a negative number leaves `port` empty, and the event then
    // matches no port rule.
    const auto port = port_it != event.end() && port_it->is_number_unsigned()
                          ? std::optional<std::uint64_t>(port_it->get<std::uint64_t>())
                          : std::nullopt;
    const Answer* fixed = nullptr;
    if (port && *port <= 65535) {
      if (auto it = opts.answer_port.find(static_cast<std::uint16_t>(*port));
          it != opts.answer_port.end()) {
        fixed = &it->second;
      }
    }
    if (fixed == nullptr && opts.answer_all) fixed = &*opts.answer_all;
    if (fixed != nullptr) {
      res.status = fixed->status;
      // An empty body gets no Content-Type; any other text goes out labelled as JSON, whatever it
      // holds.
      if (!fixed->body.empty()) res.set_content(fixed->body, "application/json");
      return;
    }
    // The address is matched as exact text, and a blocked address wins over an alert port. A
    // reason goes out only with "block" and "alert"; any other --verdict word, the default "allow"
    // included, is sent alone.
    nlohmann::json verdict;
    if (opts.block_ips.contains(ip)) {
      verdict = {{"verdict", "block"}, {"reason", opts.reason}};
    } else if (port && opts.alert_ports.contains(static_cast<std::uint16_t>(*port))) {
      verdict = {{"verdict", "alert"}, {"reason", opts.reason}};
    } else if (opts.verdict == "block" || opts.verdict == "alert") {
      verdict = {{"verdict", opts.verdict}, {"reason", opts.reason}};
    } else {
      verdict = {{"verdict", opts.verdict}};
    }
    res.set_content(verdict.dump(), "application/json");
  });

  // Port 0 lets the system choose, and `port` then holds the real number for the listening line. A
  // negative value stands for failure on both paths.
  const int port = opts.port == 0 ? server->bind_to_any_port(opts.host)
                                  : (server->bind_to_port(opts.host, opts.port) ? opts.port : -1);
  if (port < 0) {
    std::fprintf(stderr, "orvane-devgate: cannot listen on %s:%d\n", opts.host.c_str(), opts.port);
    return 1;
  }
  // httplib listens with a backlog of 5: a client opening a window of connections at once would
  // see the rest of its connects dropped and retried a second later. Raise it on our socket.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    // This has to follow the bind, where httplib starts listening. SO_ACCEPTCONN is non-zero only
    // for a listening socket, and getsockopt fails on descriptors that are not sockets; on Linux a
    // second listen() on a listening socket just changes its backlog.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening != 0) {
      ::listen(fd, SOMAXCONN);
    }
  }
  // Set before the handlers that read it are installed. Until then SIGINT and SIGTERM end the
  // process in the default way, without the summary line.
  g_server = server.get();
  signal(SIGINT, on_stop_signal);
  signal(SIGTERM, on_stop_signal);
  out.line(std::string("listening on ") + (opts.tls_cert.empty() ? "http" : "https") + "://" +
               opts.host + ":" + std::to_string(port) + "\n",
           false);
  // Blocks until the server is stopped. httplib joins its pool threads before this returns, so the
  // totals below are final and no handler still uses main's locals.
  server->listen_after_bind();
  out.line("received " + std::to_string(accepted.load()) + " events, rejected " +
               std::to_string(rejected.load()) + "\n",
           false);
  return 0;
}
