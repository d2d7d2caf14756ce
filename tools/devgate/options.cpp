// devgate's command line. Every number goes through std::from_chars within the bounds below;
// a bad one ends the program with status 2 before anything listens.
#include "options.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace devgate {
namespace {

// parse_options prints this text as it stands, so a new option shows up in --help only when it
// gets its own line here, and the defaults named in it do not follow the code by themselves. The
// raw literal ends at the first closing parenthesis directly followed by a double quote, so the
// text must not contain that pair. The quoted defaults are fine because there the quote comes
// first.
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

// Reads the whole of `text` as a decimal number from 0 to `max`, and gives nothing for any other
// text. from_chars skips no blanks, takes no plus sign and stops at the first character that does
// not fit, so the test of `end` is what refuses "80x". An empty text is an error, and so is a
// number too large for T, which does not wrap: 70000 as std::uint16_t gives nothing.
template <typename T>
std::optional<T> parse_number(std::string_view text, T max) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // `value < 0` matters for the signed types only; for an unsigned T, from_chars has already
  // refused the minus sign.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > max) {
    return std::nullopt;
  }
  return value;
}

// A count from 1 to `max`.
template <typename T>
T parse_count(std::string_view arg, const std::string& value, T max) {
  const auto n = parse_number<T>(value, max);
  // Zero is refused because the collector reads a count of 0 as a rule that is off, as in `every
  // == 0`.
  if (!n || *n == 0) usage_error(std::string(arg) + ": bad count '" + value + "'");
  return *n;
}

// Milliseconds, at most an hour.
long parse_ms(std::string_view arg, const std::string& value) {
  // Zero is allowed here, unlike in parse_count: the collector tests both --hold-ms and
  // --unavailable-ms with `> 0`, so 0 means no wait and no 503 period.
  const auto ms = parse_number<long>(value, 3'600'000);
  if (!ms) usage_error(std::string(arg) + ": bad value '" + value + "'");
  return *ms;
}

// "[PORT=]STATUS[:BODY]"
void parse_answer(std::string_view text, Options& opts) {
  std::optional<std::uint16_t> port;
  const auto eq = text.find('=');
  const auto colon = text.find(':');
  // An equals sign marks a port only when it comes before the first colon; later ones belong to
  // the body. "8080=503:busy" is a rule for port 8080, while "200:a=b" has its colon at 3 and its
  // equals sign at 5, and so is a rule for every event.
  if (eq != std::string_view::npos && (colon == std::string_view::npos || eq < colon)) {
    port = parse_number<std::uint16_t>(text.substr(0, eq), 65535);
    if (!port) usage_error("--answer: bad port in '" + std::string(text) + "'");
    text.remove_prefix(eq + 1);
  }
  Answer answer;
  // Searched again because `colon` counts from the start of the text before the port was cut off:
  // in "8080=503:busy" it was 8 and is now 3.
  const auto sep = text.find(':');
  // Without a colon, `sep` is npos and substr takes all that is left as the status. The two bounds
  // together leave 100 to 999.
  const auto status = parse_number<int>(text.substr(0, sep), 999);
  if (!status || *status < 100) usage_error("--answer: bad status in '" + std::string(text) + "'");
  answer.status = *status;
  if (sep != std::string_view::npos) answer.body = text.substr(sep + 1);
  if (port) {
    // A second rule for the same port replaces the first, as does a second rule for every event
    // below.
    opts.answer_port[*port] = std::move(answer);
  } else {
    opts.answer_all = std::move(answer);
  }
}

// "ADDR:PORT", the port after the last colon.
void parse_listen(const std::string& value, Options& opts) {
  // The last colon is used so that an address with colons of its own stays whole: "::1:8080" gives
  // the host "::1" and the port 8080.
  const auto colon = value.rfind(':');
  const auto port = colon == std::string::npos
                        ? std::nullopt
                        : parse_number<int>(std::string_view(value).substr(colon + 1), 65535);
  // A missing colon has left `port` empty, and a colon at 0 means an empty address, as in ":8080".
  // Past this line there is a colon with at least one character before it.
  if (!port || colon == 0) usage_error("--listen wants ADDR:PORT, got '" + value + "'");
  opts.host = value.substr(0, colon);
  opts.port = *port;
}

// "S:MS", kept sorted by S.
void parse_hold_from(const std::string& value, Options& opts) {
  const auto colon = value.find(':');
  // Without a colon this takes the whole value, and `ms` stays empty, so a plain "5" is refused
  // below. S may be up to a day, MS up to ten minutes.
  const auto at = parse_number<long>(std::string_view(value).substr(0, colon), 86'400);
  const auto ms = colon == std::string::npos
                      ? std::nullopt
                      : parse_number<long>(std::string_view(value).substr(colon + 1), 600'000);
  if (!at || !ms) usage_error("--hold-from wants S:MS, got '" + value + "'");
  opts.hold_from.emplace_back(*at, *ms);
  // hold_ms keeps the last entry that has begun, so the order on the command line must not matter.
  // Left as [15:20, 5:200], the list would give a hold of 200 ms at 20 s instead of 20 ms.
  std::sort(opts.hold_from.begin(), opts.hold_from.end());
}

// One option that takes a value; false when `arg` is none of them.
bool parse_valued(std::string_view arg, const std::string& value, Options& opts) {
  // The caller has already taken `value` off the command line, so an option without a value
  // belongs in parse_options; handled here, it would swallow the next argument. Most options given
  // twice keep the last value, while --block-ip, --alert-port, --hold-from and --answer rules for
  // different ports add up.
  if (arg == "--listen") {
    parse_listen(value, opts);
  } else if (arg == "--hmac-secret") {
    opts.secret = value;
  } else if (arg == "--tls-cert") {
    opts.tls_cert = value;
  } else if (arg == "--tls-key") {
    opts.tls_key = value;
  } else if (arg == "--tls-client-ca") {
    opts.tls_client_ca = value;
  } else if (arg == "--block-ip") {
    // Kept as text and looked up with the event's src_ip as text, so another spelling of the same
    // address does not match.
    opts.block_ips.insert(value);
  } else if (arg == "--alert-port") {
    const auto port = parse_number<std::uint16_t>(value, 65535);
    if (!port) usage_error("--alert-port: bad port '" + value + "'");
    opts.alert_ports.insert(*port);
  } else if (arg == "--verdict") {
    // Any word is accepted. answer_event adds the reason to "block" and "alert" only and sends
    // another word on its own.
    opts.verdict = value;
  } else if (arg == "--reason") {
    opts.reason = value;
  } else if (arg == "--answer") {
    parse_answer(value, opts);
  } else if (arg == "--hold-ms") {
    opts.hold_ms = parse_ms(arg, value);
  } else if (arg == "--unavailable-ms") {
    opts.unavailable_ms = parse_ms(arg, value);
  } else if (arg == "--too-many-every") {
    // Limited only by the type, whereas the other --*-every options stop at 1,000,000.
    opts.too_many_every = parse_count<std::uint64_t>(arg, value, UINT64_MAX);
  } else if (arg == "--retry-after") {
    opts.retry_after = value;
  } else if (arg == "--hold-from") {
    parse_hold_from(value, opts);
  } else if (arg == "--fail-every") {
    opts.fail_every = parse_count<std::uint64_t>(arg, value, 1'000'000);
  } else if (arg == "--reset-every") {
    opts.reset_every = parse_count<std::uint64_t>(arg, value, 1'000'000);
  } else if (arg == "--close-every") {
    opts.close_every = parse_count<std::uint64_t>(arg, value, 1'000'000);
  } else if (arg == "--record") {
    opts.record = value;
  } else if (arg == "--open-record") {
    opts.open_record = value;
  } else if (arg == "--time-record") {
    opts.time_record = value;
  } else if (arg == "--serve") {
    opts.serve = parse_count<std::size_t>(arg, value, 4096);
  } else if (arg == "--requests-per-connection") {
    opts.requests_per_connection = parse_count<std::size_t>(arg, value, 1'000'000);
  } else if (arg == "--threads") {
    opts.threads = parse_count<std::size_t>(arg, value, 4096);
  } else {
    return false;
  }
  return true;
}

// The options that only make sense together.
void check_combinations(const Options& opts) {
  // Collector::take dereferences the secret without a test of its own, so this check has to pass
  // before any request is served.
  if (!opts.secret) usage_error("--hmac-secret (or ORVANE_HMAC_SECRET) is required");
  // The two sides differ exactly when one of the two files was given without the other.
  if (opts.tls_cert.empty() != opts.tls_key.empty()) {
    usage_error("--tls-cert and --tls-key go together");
  }
  if (!opts.tls_client_ca.empty() && opts.tls_cert.empty()) {
    usage_error("--tls-client-ca needs --tls-cert");
  }
  if (opts.reset_every != 0 && !opts.tls_cert.empty()) {
    usage_error("--reset-every works with plain HTTP only");
  }
  // make_server looks at this flag only when a client CA is set, so alone it would change nothing.
  if (opts.tls_no_resumption && opts.tls_client_ca.empty()) {
    usage_error("--tls-no-resumption needs --tls-client-ca");
  }
}

}  // namespace

// Ends the program and does not return. The parsers above depend on that: after `if (!port)
// usage_error(...)` they dereference the optional without another test. make_server also ends here
// when the certificate or key cannot be loaded.
void usage_error(const std::string& message) {
  std::fprintf(stderr, "orvane-devgate: %s\nTry --help.\n", message.c_str());
  std::exit(2);
}

// Goes through the arguments from left to right and ends at the first bad one, so --help works
// only if everything before it was accepted. Combinations are checked after the loop, which lets
// options that belong together come in any order.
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
    // An unknown word in last place ends up here as well, because its name has not been looked up
    // yet; the message therefore names both causes.
    if (i + 1 >= argc) usage_error("unknown option or missing value: " + std::string(arg));
    // The next argument is the value whatever it looks like: "--reason --quiet" sets the reason to
    // "--quiet" and does not turn quiet on.
    const std::string value = argv[++i];
    if (!parse_valued(arg, value, opts)) usage_error("unknown option: " + std::string(arg));
  }
  // Has to come before check_combinations, which refuses a missing secret.
  if (!opts.secret) {
    if (const char* env = std::getenv("ORVANE_HMAC_SECRET")) opts.secret = env;
  }
  check_combinations(opts);
  return opts;
}

}  // namespace devgate
