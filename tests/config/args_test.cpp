#include <gtest/gtest.h>

#include <map>

#include "config/args.hpp"

namespace orvane::config {
namespace {

using EnvMap = std::map<std::string, std::string>;

std::variant<Args, ParseExit> parse(std::vector<std::string> args, const EnvMap& env = {}) {
  args.insert(args.begin(), "/usr/bin/orvane-sensor");
  std::vector<std::string_view> views(args.begin(), args.end());
  return parse_args(views, [&](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

const EnvMap kBothEnv{{"ORVANE_GATE_URL", "http://env-gate"}, {"ORVANE_HMAC_SECRET", "envsecret"}};

Args parse_ok(std::vector<std::string> args, const EnvMap& env = kBothEnv) {
  auto r = parse(std::move(args), env);
  if (auto* exit = std::get_if<ParseExit>(&r)) {
    ADD_FAILURE() << "unexpected exit " << exit->status << ": " << exit->err;
    return {};
  }
  return std::get<Args>(r);
}

ParseExit parse_exit(std::vector<std::string> args, const EnvMap& env = kBothEnv) {
  auto r = parse(std::move(args), env);
  if (!std::holds_alternative<ParseExit>(r)) {
    ADD_FAILURE() << "expected the parser to end the process";
    return {};
  }
  return std::get<ParseExit>(r);
}

TEST(ParseArgs, DefaultsWithEnvironment) {
  const Args a = parse_ok({});
  EXPECT_EQ(a.iface, "eth0");
  EXPECT_EQ(a.gate_url, "http://env-gate");
  EXPECT_EQ(a.hmac_secret, "envsecret");
  EXPECT_EQ(a.batch_size, 10u);
  EXPECT_EQ(a.flush_interval_ms, 500u);
  EXPECT_EQ(a.ports, "8108,8332,3000,28332,28333,28334,28335");
  EXPECT_EQ(a.max_in_flight, 1u);
  EXPECT_FALSE(a.adaptive_in_flight);
  EXPECT_EQ(a.outage_hold, 0u);
  EXPECT_EQ(a.stop_timeout_ms, 10000u);
  EXPECT_EQ(a.probe_path, "/opt/orvane-ebpf.o");
  EXPECT_EQ(a.metrics_listen, std::nullopt);
  EXPECT_EQ(a.gate_ca_file, std::nullopt);
  EXPECT_EQ(a.gate_client_cert, std::nullopt);
  EXPECT_EQ(a.gate_client_key, std::nullopt);
  EXPECT_EQ(parse_ok({"--metrics-listen", "127.0.0.1:9464"}).metrics_listen, "127.0.0.1:9464");
}

// The form is checked here; whether the address can be served is start-up's business (status 1).
TEST(ParseArgs, MetricsListenMustBeAddrColonPort) {
  for (const std::string ok : {"127.0.0.1:9464", "[::1]:9464", "0.0.0.0:0", "127.0.0.1:65535",
                               "localhost:9464", "nohost.invalid:1"}) {
    EXPECT_EQ(parse_ok({"--metrics-listen", ok}).metrics_listen, ok);
  }
  struct Case {
    std::string value;
    std::string reason;
  };
  const Case cases[] = {
      {"", "expected ADDR:PORT"},
      {"127.0.0.1", "expected ADDR:PORT"},
      {"127.0.0.1:", "the port must be a number from 0 to 65535"},
      {"127.0.0.1:65536", "the port must be a number from 0 to 65535"},
      {"127.0.0.1:+80", "the port must be a number from 0 to 65535"},
      {"127.0.0.1:94x", "the port must be a number from 0 to 65535"},
      {":9464", "the address is missing"},
      {"[]:9464", "the address is missing"},
      {"::1:9464", "an IPv6 address goes between brackets: [ADDR]:PORT"},
      {"[::1]9464", "expected [IPV6]:PORT"},
  };
  for (const auto& c : cases) {
    for (const auto& args : {std::vector<std::string>{"--metrics-listen", c.value},
                             std::vector<std::string>{"--metrics-listen=" + c.value}}) {
      const ParseExit e = parse_exit(args);
      EXPECT_EQ(e.status, 2) << c.value;
      EXPECT_EQ(e.err.substr(0, e.err.find('\n')),
                "error: invalid value '" + c.value +
                    "' for '--metrics-listen <METRICS_LISTEN>': " + c.reason);
    }
  }
}

TEST(ParseArgs, TlsFilesFromTheCommandLineOrTheEnvironment) {
  const Args cli = parse_ok({"--gate-ca-file", "/etc/ca.pem", "--gate-client-cert=/c.pem",
                             "--gate-client-key", "/k.pem"});
  EXPECT_EQ(cli.gate_ca_file, "/etc/ca.pem");
  EXPECT_EQ(cli.gate_client_cert, "/c.pem");
  EXPECT_EQ(cli.gate_client_key, "/k.pem");

  EnvMap env = kBothEnv;
  env["ORVANE_GATE_CA_FILE"] = "/env/ca.pem";
  env["ORVANE_GATE_CLIENT_CERT"] = "/env/c.pem";
  env["ORVANE_GATE_CLIENT_KEY"] = "/env/k.pem";
  const Args from_env = parse_ok({}, env);
  EXPECT_EQ(from_env.gate_ca_file, "/env/ca.pem");
  EXPECT_EQ(from_env.gate_client_cert, "/env/c.pem");
  EXPECT_EQ(from_env.gate_client_key, "/env/k.pem");
  const Args mixed = parse_ok({"--gate-client-key", "/cli/k.pem"}, env);
  EXPECT_EQ(mixed.gate_client_key, "/cli/k.pem");
  EXPECT_EQ(mixed.gate_client_cert, "/env/c.pem");
  // A CA file alone is fine: the collector may not ask for a client certificate.
  EXPECT_EQ(parse_ok({"--gate-ca-file", "ca.pem"}).gate_client_cert, std::nullopt);
}

// A client certificate is useless without its key and the other way round; the usage error
// names what is missing, wherever the other came from.
TEST(ParseArgs, ClientCertificateAndKeyGoTogether) {
  const std::string usage =
      "\n\nUsage: orvane-sensor [OPTIONS] --gate-url <GATE_URL> --hmac-secret "
      "<HMAC_SECRET>\n\nFor more information, try '--help'.\n";
  EnvMap cert_env = kBothEnv;
  cert_env["ORVANE_GATE_CLIENT_CERT"] = "/c.pem";
  EXPECT_EQ(parse_exit({"--gate-client-cert", "/c.pem"}).err,
            "error: the following required arguments were not provided:\n"
            "  --gate-client-key <GATE_CLIENT_KEY>" +
                usage);
  EXPECT_EQ(parse_exit({}, cert_env).err,
            "error: the following required arguments were not provided:\n"
            "  --gate-client-key <GATE_CLIENT_KEY>" +
                usage);
  EXPECT_EQ(parse_exit({"--gate-client-key", "/k.pem"}).err,
            "error: the following required arguments were not provided:\n"
            "  --gate-client-cert <GATE_CLIENT_CERT>" +
                usage);
  const ParseExit all = parse_exit({"--gate-client-key", "/k.pem"}, {});
  EXPECT_EQ(all.status, 2);
  EXPECT_EQ(all.err,
            "error: the following required arguments were not provided:\n"
            "  --gate-url <GATE_URL>\n"
            "  --hmac-secret <HMAC_SECRET>\n"
            "  --gate-client-cert <GATE_CLIENT_CERT>" +
                usage);
}

TEST(ParseArgs, CommandLineWinsOverEnvironment) {
  const Args a = parse_ok({"--gate-url", "http://cli", "--hmac-secret=clisecret"});
  EXPECT_EQ(a.gate_url, "http://cli");
  EXPECT_EQ(a.hmac_secret, "clisecret");
}

TEST(ParseArgs, ValueForms) {
  EXPECT_EQ(parse_ok({"-i", "veth0"}).iface, "veth0");
  EXPECT_EQ(parse_ok({"-iveth1"}).iface, "veth1");
  EXPECT_EQ(parse_ok({"-i=veth2"}).iface, "veth2");
  EXPECT_EQ(parse_ok({"--iface=veth3"}).iface, "veth3");
  EXPECT_EQ(parse_ok({"--iface="}).iface, "");
  EXPECT_EQ(parse_ok({"--iface", ""}).iface, "");
  EXPECT_EQ(parse_ok({"--ports", "-"}).ports, "-");
  EXPECT_EQ(parse_ok({"--hmac-secret=a=b"}).hmac_secret, "a=b");
  EXPECT_EQ(parse_ok({"--gate-url", "x"}, {{"ORVANE_HMAC_SECRET", ""}}).hmac_secret, "");
}

TEST(ParseArgs, Integers) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> want;  // nothing: usage error
    std::string reason;
  };
  const Case cases[] = {
      {"0", 0, ""},
      {"+7", 7, ""},
      {"007", 7, ""},
      {"18446744073709551615", 18446744073709551615ull, ""},
      {"18446744073709551616", std::nullopt, "number too large to fit in target type"},
      {"-5", std::nullopt, "invalid digit found in string"},
      {"1.5", std::nullopt, "invalid digit found in string"},
      {"10 ms", std::nullopt, "invalid digit found in string"},
      {" 10", std::nullopt, "invalid digit found in string"},
      {"0x10", std::nullopt, "invalid digit found in string"},
      {"1e3", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "cannot parse integer from empty string"},
      {"", std::nullopt, "cannot parse integer from empty string"},
  };
  const std::map<std::string, std::pair<std::string, std::uint64_t Args::*>> options{
      {"--batch-size", {"<BATCH_SIZE>", nullptr}},
      {"--flush-interval-ms", {"<FLUSH_INTERVAL_MS>", &Args::flush_interval_ms}},
      {"--max-in-flight", {"<MAX_IN_FLIGHT>", nullptr}},
      {"--outage-hold", {"<OUTAGE_HOLD>", nullptr}},
      {"--stop-timeout-ms", {"<STOP_TIMEOUT_MS>", &Args::stop_timeout_ms}},
      {"--source-rate", {"<SOURCE_RATE>", &Args::source_rate}},
  };
  for (const auto& c : cases) {
    for (const auto& [option, shape] : options) {
      SCOPED_TRACE(option + " " + c.value);
      // A window of no requests would send nothing.
      const bool zero_refused = option == "--max-in-flight" && c.want == 0u;
      auto r = parse({option + "=" + c.value}, kBothEnv);
      if (c.want && !zero_refused) {
        ASSERT_TRUE(std::holds_alternative<Args>(r));
        const Args& a = std::get<Args>(r);
        const std::uint64_t got = option == "--batch-size"      ? a.batch_size
                                  : option == "--max-in-flight" ? a.max_in_flight
                                  : option == "--outage-hold"   ? a.outage_hold
                                                                : a.*shape.second;
        EXPECT_EQ(got, *c.want);
      } else {
        ASSERT_TRUE(std::holds_alternative<ParseExit>(r));
        const ParseExit& e = std::get<ParseExit>(r);
        EXPECT_EQ(e.status, 2);
        const std::string reason =
            zero_refused ? "number would be zero for non-zero type" : c.reason;
        EXPECT_EQ(e.err.substr(0, e.err.find('\n')), "error: invalid value '" + c.value +
                                                         "' for '" + option + " " + shape.first +
                                                         "': " + reason);
      }
    }
  }
  // The separate-argument form reports a negative number as a bad value, not a missing one.
  EXPECT_NE(parse_exit({"--batch-size", "-5"}).err.find("invalid value '-5'"), std::string::npos);
}

TEST(ParseArgs, LimitAndBanOptions) {
  const Args defaults = parse_ok({});
  EXPECT_EQ(defaults.source_rate, 0u);
  EXPECT_EQ(defaults.source_burst, 20u);
  EXPECT_EQ(defaults.source_prefix_v4, 32u);
  EXPECT_EQ(defaults.source_prefix_v6, 64u);
  EXPECT_EQ(defaults.total_rate, 0u);
  EXPECT_EQ(defaults.total_burst, 1000u);
  EXPECT_FALSE(defaults.enforce_block);
  EXPECT_EQ(defaults.ban_seconds, 600u);
  EXPECT_EQ(defaults.ban_table_size, 4096u);
  EXPECT_TRUE(defaults.never_ban.empty());

  const Args prefixes =
      parse_ok({"--source-prefix-v4", "0", "--source-prefix-v6=+128", "--total-rate", "500",
                "--total-burst", "1", "--ban-table-size", "1048576"});
  EXPECT_EQ(prefixes.source_prefix_v4, 0u);
  EXPECT_EQ(prefixes.source_prefix_v6, 128u);
  EXPECT_EQ(prefixes.total_rate, 500u);
  EXPECT_EQ(prefixes.total_burst, 1u);
  EXPECT_EQ(prefixes.ban_table_size, 1048576u);

  const Args a =
      parse_ok({"--source-rate", "10", "--source-burst=+5", "--enforce-block", "--ban-seconds",
                "30", "--never-ban", " 10.0.0.0/8, 2001:db8::/32,192.0.2.7"});
  EXPECT_EQ(a.source_rate, 10u);
  EXPECT_EQ(a.source_burst, 5u);
  EXPECT_TRUE(a.enforce_block);
  EXPECT_EQ(a.ban_seconds, 30u);
  ASSERT_EQ(a.never_ban.size(), 3u);
  EXPECT_EQ(a.never_ban[0].length, 8u);
  EXPECT_EQ(a.never_ban[1].length, 32u);
  EXPECT_EQ(a.never_ban[2].length, 32u);  // a bare address is its own prefix
  EXPECT_TRUE(a.never_ban[0].contains(*parse_ip("10.200.0.1")));
  EXPECT_TRUE(a.never_ban[0].contains(*parse_ip("::ffff:10.200.0.1")));
  EXPECT_FALSE(a.never_ban[0].contains(*parse_ip("11.0.0.1")));
  EXPECT_TRUE(a.never_ban[1].contains(*parse_ip("2001:db8:ffff::1")));
  EXPECT_FALSE(a.never_ban[1].contains(*parse_ip("2001:db9::1")));
  EXPECT_FALSE(a.never_ban[2].contains(*parse_ip("192.0.2.8")));
  EXPECT_TRUE(parse_ok({"--never-ban", ""}).never_ban.empty());

  struct Case {
    std::vector<std::string> args;
    std::string error;  // the first line
  };
  const Case cases[] = {
      {{"--source-burst", "0"},
       "error: invalid value '0' for '--source-burst <SOURCE_BURST>': number would be zero for "
       "non-zero type"},
      {{"--ban-seconds", "0"},
       "error: invalid value '0' for '--ban-seconds <BAN_SECONDS>': number would be zero for "
       "non-zero type"},
      {{"--source-prefix-v4", "33"},
       "error: invalid value '33' for '--source-prefix-v4 <SOURCE_PREFIX_V4>': 33 is not in "
       "0..=32"},
      {{"--source-prefix-v6", "129"},
       "error: invalid value '129' for '--source-prefix-v6 <SOURCE_PREFIX_V6>': 129 is not in "
       "0..=128"},
      {{"--source-prefix-v6", "/64"},
       "error: invalid value '/64' for '--source-prefix-v6 <SOURCE_PREFIX_V6>': invalid digit "
       "found in string"},
      {{"--total-burst", "0"},
       "error: invalid value '0' for '--total-burst <TOTAL_BURST>': number would be zero for "
       "non-zero type"},
      {{"--total-rate", "-1"},
       "error: invalid value '-1' for '--total-rate <TOTAL_RATE>': invalid digit found in "
       "string"},
      {{"--ban-table-size", "0"},
       "error: invalid value '0' for '--ban-table-size <BAN_TABLE_SIZE>': number would be zero "
       "for non-zero type"},
      {{"--ban-table-size", "1048577"},
       "error: invalid value '1048577' for '--ban-table-size <BAN_TABLE_SIZE>': 1048577 is not "
       "in 1..=1048576"},
      {{"--enforce-block=yes"},
       "error: unexpected value 'yes' for '--enforce-block' found; no more were expected"},
      {{"--enforce-block", "--enforce-block"},
       "error: the argument '--enforce-block' cannot be used multiple times"},
      {{"--enforce-block", "1"}, "error: unexpected argument '1' found"},
      {{"--never-ban", "10.0.0.0/33"},
       "error: invalid value '10.0.0.0/33' for '--never-ban <NEVER_BAN>': '33' is not a prefix "
       "length from 0 to 32"},
      {{"--never-ban", "2001:db8::/129"},
       "error: invalid value '2001:db8::/129' for '--never-ban <NEVER_BAN>': '129' is not a "
       "prefix length from 0 to 128"},
      {{"--never-ban", "10.0.0.1/8"},
       "error: invalid value '10.0.0.1/8' for '--never-ban <NEVER_BAN>': '10.0.0.1/8' has bits "
       "set past its prefix length"},
      {{"--never-ban", "10.0.0.0/"},
       "error: invalid value '10.0.0.0/' for '--never-ban <NEVER_BAN>': '' is not a prefix "
       "length from 0 to 32"},
      {{"--never-ban", "example.org"},
       "error: invalid value 'example.org' for '--never-ban <NEVER_BAN>': 'example.org' is not "
       "an IPv4 or IPv6 address"},
      {{"--never-ban", "10.0.0.0/8,,::1"},
       "error: invalid value '10.0.0.0/8,,::1' for '--never-ban <NEVER_BAN>': empty prefix in "
       "the list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const ParseExit e = parse_exit(c.args);
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.err.substr(0, e.err.find('\n')), c.error);
  }
}

// --hand-over takes off, fdstore or an absolute path, also from ORVANE_HAND_OVER; --ring-kib a
// size the kernel takes for a ring buffer; --release-pins an absolute path, and nothing else is
// needed with it.
TEST(ParseArgs, HandOverRingSizeAndReleasePins) {
  const Args defaults = parse_ok({});
  EXPECT_EQ(defaults.hand_over, HandOver::off);
  EXPECT_EQ(defaults.ring_kib, 0u);
  EXPECT_FALSE(defaults.release_pins.has_value());
  EXPECT_EQ(parse_ok({"--hand-over", "fdstore"}).hand_over, HandOver::fdstore);
  const Args pins = parse_ok({"--hand-over=/sys/fs/bpf/orvane"});
  EXPECT_EQ(pins.hand_over, HandOver::pins);
  EXPECT_EQ(pins.pin_dir, "/sys/fs/bpf/orvane");
  EXPECT_EQ(parse_ok({}, {{"ORVANE_GATE_URL", "g"},
                          {"ORVANE_HMAC_SECRET", "s"},
                          {"ORVANE_HAND_OVER", "fdstore"}})
                .hand_over,
            HandOver::fdstore);
  EXPECT_EQ(parse_ok({"--hand-over", "off"}, {{"ORVANE_GATE_URL", "g"},
                                              {"ORVANE_HMAC_SECRET", "s"},
                                              {"ORVANE_HAND_OVER", "fdstore"}})
                .hand_over,
            HandOver::off);
  for (const std::uint64_t kib : {4u, 16u, 2048u, 1u << 20}) {
    EXPECT_EQ(parse_ok({"--ring-kib", std::to_string(kib)}).ring_kib, kib);
  }
  // Neither the collector nor the secret is needed to release pins.
  const Args release = parse_ok({"--release-pins", "/sys/fs/bpf/orvane"}, {});
  EXPECT_EQ(release.release_pins, "/sys/fs/bpf/orvane");

  struct Case {
    std::vector<std::string> args;
    std::string error;  // the first line
  };
  const Case cases[] = {
      {{"--hand-over", "on"},
       "error: invalid value 'on' for '--hand-over <HAND_OVER>': expected off, fdstore or an "
       "absolute path"},
      {{"--hand-over", "bpf/orvane"},
       "error: invalid value 'bpf/orvane' for '--hand-over <HAND_OVER>': expected off, fdstore "
       "or an absolute path"},
      {{"--hand-over="},
       "error: invalid value '' for '--hand-over <HAND_OVER>': expected off, fdstore or an "
       "absolute path"},
      {{"--ring-kib", "3"},
       "error: invalid value '3' for '--ring-kib <RING_KIB>': must be 0 or a power of 2 from 4 "
       "to 1048576"},
      {{"--ring-kib", "2"},
       "error: invalid value '2' for '--ring-kib <RING_KIB>': must be 0 or a power of 2 from 4 "
       "to 1048576"},
      {{"--ring-kib", "2097152"},
       "error: invalid value '2097152' for '--ring-kib <RING_KIB>': must be 0 or a power of 2 "
       "from 4 to 1048576"},
      {{"--ring-kib", "-4"},
       "error: invalid value '-4' for '--ring-kib <RING_KIB>': invalid digit found in string"},
      {{"--release-pins", "pins"},
       "error: invalid value 'pins' for '--release-pins <PATH>': expected an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const ParseExit e = parse_exit(c.args);
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.err.substr(0, e.err.find('\n')), c.error);
  }
}

TEST(ParseArgs, InFlightModeTakesOnlyItsValues) {
  EXPECT_FALSE(parse_ok({"--in-flight-mode", "fixed"}).adaptive_in_flight);
  EXPECT_TRUE(parse_ok({"--in-flight-mode=adaptive"}).adaptive_in_flight);
  for (const std::string bad : {"Adaptive", "auto", "", "fixed "}) {
    SCOPED_TRACE(bad);
    const ParseExit e = parse_exit({"--in-flight-mode=" + bad});
    EXPECT_EQ(e.status, 2);
    EXPECT_TRUE(e.err.starts_with("error: invalid value '" + bad +
                                  "' for '--in-flight-mode <IN_FLIGHT_MODE>'\n"
                                  "  [possible values: fixed, adaptive]\n"))
        << e.err;
  }
}

// The probe's path comes from the environment with the other settings: used as it is when it
// is valid UTF-8 (the empty text included), the default otherwise.
TEST(ParseArgs, ProbePathFromTheEnvironment) {
  EnvMap env = kBothEnv;
  env["ORVANE_EBPF_OBJ"] = "/tmp/my probe.o";
  EXPECT_EQ(parse_ok({}, env).probe_path, "/tmp/my probe.o");
  env["ORVANE_EBPF_OBJ"] = "";
  EXPECT_EQ(parse_ok({}, env).probe_path, "");
  env["ORVANE_EBPF_OBJ"] = "/tmp/\xff.o";
  EXPECT_EQ(parse_ok({}, env).probe_path, "/opt/orvane-ebpf.o");
}

TEST(ParseArgs, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {{"-i", "a", "-i", "b"},
       "error: the argument '--iface <IFACE>' cannot be used multiple times"},
      {{"-ia", "--iface=b"}, "error: the argument '--iface <IFACE>' cannot be used multiple times"},
      {{"--iface"}, "error: a value is required for '--iface <IFACE>' but none was supplied"},
      {{"-i"}, "error: a value is required for '--iface <IFACE>' but none was supplied"},
      {{"--iface", "--ports", "1"},
       "error: a value is required for '--iface <IFACE>' but none was supplied"},
      {{"--bogus"}, "error: unexpected argument '--bogus' found"},
      {{"-x"}, "error: unexpected argument '-x' found"},
      {{"stray"}, "error: unexpected argument 'stray' found"},
      {{"--", "eth0"}, "error: unexpected argument 'eth0' found"},
      {{"--help=yes"}, "error: unexpected value 'yes' for '--help' found; no more were expected"},
      {{"--iface", "eth\xFF"},
       "error: invalid value 'eth\\xff' for '--iface <IFACE>': invalid UTF-8"},
      {{"--bad\xFF"}, "error: unexpected argument '--bad\\xff' found"},
      // A mistyped option shows its name only: its value may be the secret.
      {{"--hmac_secret=S3CRET"}, "error: unexpected argument '--hmac_secret' found"},
      {{"-hmac-secret=S3CRET"}, "error: unexpected argument '-hmac-secret' found"},
      {{"--", "--hmac-secret=S3CRET"}, "error: unexpected argument '--hmac-secret' found"},
      {{"stray\x1b"}, "error: unexpected argument 'stray\\x1b' found"},
      // Control and invisible characters are shown escaped, never raw.
      {{"--batch-size", "1\n\x1b[31mX"},
       "error: invalid value '1\\x0a\\x1b[31mX' for '--batch-size <BATCH_SIZE>': invalid digit "
       "found in string"},
      {{"--iface", "e\xE2\x80\xAEth\t\xFF"},
       "error: invalid value 'e\\u{202e}th\\x09\\xff' for '--iface <IFACE>': invalid UTF-8"},
      {{"--help=\r"}, "error: unexpected value '\\x0d' for '--help' found; no more were expected"},
      // The collector URL's password is not shown either.
      {{"--gate-url", "http://u:pw@h/\xFF"},
       "error: invalid value 'http://u:***@h/\\xff' for '--gate-url <GATE_URL>': invalid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ParseExit e = parse_exit(c.args);
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.err, c.first_line +
                         "\n\nUsage: orvane-sensor [OPTIONS] --gate-url <GATE_URL> --hmac-secret "
                         "<HMAC_SECRET>\n\nFor more information, try '--help'.\n");
  }
}

TEST(ParseArgs, MissingRequiredNamesEveryMissingOption) {
  const std::string usage =
      "\n\nUsage: orvane-sensor [OPTIONS] --gate-url <GATE_URL> --hmac-secret "
      "<HMAC_SECRET>\n\nFor more information, try '--help'.\n";
  const ParseExit both = parse_exit({}, {});
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(both.err,
            "error: the following required arguments were not provided:\n"
            "  --gate-url <GATE_URL>\n"
            "  --hmac-secret <HMAC_SECRET>" +
                usage);
  EXPECT_EQ(parse_exit({"--hmac-secret", "s"}, {}).err,
            "error: the following required arguments were not provided:\n"
            "  --gate-url <GATE_URL>" +
                usage);
  // A variable that is set but unusable does not hide the options that are missing.
  EXPECT_EQ(parse_exit({}, {{"ORVANE_HMAC_SECRET", "S3cr\xFF"}}).err,
            "error: the following required arguments were not provided:\n"
            "  --gate-url <GATE_URL>\n"
            "error: invalid value for '--hmac-secret <HMAC_SECRET>' (from ORVANE_HMAC_SECRET): "
            "invalid UTF-8" +
                usage);
  EXPECT_EQ(
      parse_exit({}, {{"ORVANE_GATE_URL", "http://u:pw@g\xFF"}, {"ORVANE_HMAC_SECRET", "S3cr\xFF"}})
          .err,
      "error: invalid value 'http://u:***@g\\xff' for '--gate-url <GATE_URL>' (from "
      "ORVANE_GATE_URL): invalid UTF-8\n"
      "error: invalid value for '--hmac-secret <HMAC_SECRET>' (from ORVANE_HMAC_SECRET): "
      "invalid UTF-8" +
          usage);
}

TEST(ParseArgs, SecretIsNeverEchoed) {
  const ParseExit cli = parse_exit({"--hmac-secret", "S3cr\xFF"});
  EXPECT_EQ(cli.status, 2);
  EXPECT_EQ(cli.err.find("S3cr"), std::string::npos) << cli.err;
  const ParseExit env = parse_exit({"--gate-url=u"}, {{"ORVANE_HMAC_SECRET", "S3cr\xFF"}});
  EXPECT_EQ(env.status, 2);
  EXPECT_NE(env.err.find("ORVANE_HMAC_SECRET"), std::string::npos);
  EXPECT_EQ(env.err.find("S3cr"), std::string::npos) << env.err;
  const ParseExit help = parse_exit({"--help"}, {{"ORVANE_HMAC_SECRET", "S3cr3tVALUE"}});
  EXPECT_EQ(help.out.find("S3cr3t"), std::string::npos);
}

TEST(ParseArgs, Help) {
  for (const std::string flag : {"-h", "--help"}) {
    const ParseExit e =
        parse_exit({flag}, {{"ORVANE_GATE_URL", "https://g/w"}, {"ORVANE_HMAC_SECRET", "zz"}});
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err, "");
    EXPECT_EQ(e.out,
              "Usage: orvane-sensor [OPTIONS] --gate-url <GATE_URL> --hmac-secret <HMAC_SECRET>\n"
              "\n"
              "Options:\n"
              "  -i, --iface <IFACE>                          Interfaz de red a monitorear "
              "[default: eth0]\n"
              "      --gate-url <GATE_URL>                    URL del OrvaneGate Worker "
              "[env: ORVANE_GATE_URL=https://g/w]\n"
              "      --hmac-secret <HMAC_SECRET>              HMAC secret compartido con el "
              "Worker [env: ORVANE_HMAC_SECRET]\n"
              "      --batch-size <BATCH_SIZE>                Batch size antes de enviar al "
              "Worker [default: 10]\n"
              "      --flush-interval-ms <FLUSH_INTERVAL_MS>  Intervalo m\xC3\xA1ximo de flush en "
              "ms (aunque no se llene el batch) [default: 500]\n"
              "      --ports <PORTS>                          Puertos a monitorear (separados por "
              "coma) [default: 8108,8332,3000,28332,28333,28334,28335]\n"
              "      --max-in-flight <MAX_IN_FLIGHT>          Peticiones al Worker en vuelo a la "
              "vez (1: una tras otra, en orden) [default: 1]\n"
              "      --in-flight-mode <IN_FLIGHT_MODE>        Ventana de peticiones: fixed "
              "(siempre --max-in-flight) o adaptive (se ajusta al Worker, hasta --max-in-flight) "
              "[default: fixed] [possible values: fixed, adaptive]\n"
              "      --outage-hold <OUTAGE_HOLD>              Eventos retenidos en memoria "
              "mientras el Worker no responde, para enviarlos cuando vuelva (0: ninguno) "
              "[default: 0]\n"
              "      --stop-timeout-ms <STOP_TIMEOUT_MS>      Plazo en ms para entregar los "
              "eventos pendientes al detenerse [default: 10000]\n"
              "      --metrics-listen <METRICS_LISTEN>        Direcci\xC3\xB3n ADDR:PUERTO donde "
              "servir las m\xC3\xA9tricas Prometheus en /metrics (sin ella, no se sirven)\n"
              "      --gate-ca-file <GATE_CA_FILE>            Certificados de CA (PEM) en los que "
              "confiar para el Worker, en lugar de los del sistema [env: ORVANE_GATE_CA_FILE=]\n"
              "      --gate-client-cert <GATE_CLIENT_CERT>    Certificado de cliente (PEM) para "
              "un Worker que lo exija [env: ORVANE_GATE_CLIENT_CERT=]\n"
              "      --gate-client-key <GATE_CLIENT_KEY>      Clave privada (PEM, sin "
              "contrase\xC3\xB1"
              "a) del certificado de cliente [env: ORVANE_GATE_CLIENT_KEY=]\n"
              "      --source-rate <SOURCE_RATE>              Eventos por segundo que el kernel "
              "deja pasar de cada origen, tras la r\xC3\xA1"
              "faga (0: sin l\xC3\xADmite) [default: 0]\n"
              "      --source-burst <SOURCE_BURST>            R\xC3\xA1"
              "faga de eventos que un origen puede enviar de una vez antes de --source-rate "
              "[default: 20]\n"
              "      --source-prefix-v4 <SOURCE_PREFIX_V4>    Bits de la direcci\xC3\xB3n IPv4 que "
              "identifican un origen para el l\xC3\xADmite y los bloqueos (32: cada "
              "direcci\xC3\xB3n) [default: 32]\n"
              "      --source-prefix-v6 <SOURCE_PREFIX_V6>    Bits de la direcci\xC3\xB3n IPv6 que "
              "identifican un origen para el l\xC3\xADmite y los bloqueos (64: cada red /64) "
              "[default: 64]\n"
              "      --total-rate <TOTAL_RATE>                Eventos por segundo de cada tipo que "
              "el kernel deja pasar de todos los or\xC3\xADgenes juntos, tras la r\xC3\xA1"
              "faga; los or\xC3\xADgenes ya conocidos pasan primero (0: sin l\xC3\xADmite) "
              "[default: 0]\n"
              "      --total-burst <TOTAL_BURST>              R\xC3\xA1"
              "faga de eventos de todos los or\xC3\xADgenes juntos antes de --total-rate; los "
              "or\xC3\xADgenes nuevos usan como mucho la mitad [default: 1000]\n"
              "      --enforce-block                          Aplica en el kernel el veredicto "
              "\"block\" del Worker: descarta durante --ban-seconds los paquetes de la red del "
              "origen que dar\xC3\xAD"
              "an un evento\n"
              "      --ban-seconds <BAN_SECONDS>              Segundos que dura un bloqueo (con "
              "--enforce-block) [default: 600]\n"
              "      --ban-table-size <BAN_TABLE_SIZE>        Bloqueos vigentes que caben a la vez "
              "en el kernel (con --enforce-block); cada uno ocupa 96 bytes [default: 4096]\n"
              "      --never-ban <NEVER_BAN>                  Prefijos CIDR que nunca se bloquean "
              "(separados por coma), adem\xC3\xA1s de loopback, enlace local, multicast, el "
              "Worker, las direcciones propias, las pasarelas por defecto y los servidores de "
              "nombres\n"
              "      --hand-over <HAND_OVER>                  C\xC3\xB3mo sigue la captura tras "
              "un reinicio: off (se desengancha al parar), fdstore (el enlace XDP y los mapas "
              "quedan en el almac\xC3\xA9n de descriptores de systemd) o una ruta absoluta en "
              "bpffs donde fijarlos [default: off] [env: ORVANE_HAND_OVER=]\n"
              "      --ring-kib <RING_KIB>                    Tama\xC3\xB1o en KiB de cada ring "
              "buffer del probe, potencia de 2 (0: el que declara el objeto) [default: 0]\n"
              "      --release-pins <PATH>                    Suelta lo que --hand-over PATH "
              "dej\xC3\xB3 fijado en PATH (el enlace XDP y los mapas) y termina\n"
              "  -h, --help                                   Muestra esta ayuda\n"
              "      --version                                Muestra la versi\xC3\xB3n\n");
  }
  // Unset variable: nothing after "=".
  EXPECT_NE(parse_exit({"-h"}, {}).out.find("[env: ORVANE_GATE_URL=]"), std::string::npos);
  // The URL's password is hidden, and the value cannot break the help's lines.
  const std::string with_password =
      parse_exit({"-h"}, {{"ORVANE_GATE_URL", "https://u:pw@g/w\n"}}).out;
  EXPECT_NE(with_password.find("[env: ORVANE_GATE_URL=https://u:***@g/w\\x0a]"), std::string::npos)
      << with_password;
  // The paths of the TLS files are shown, escaped like the URL.
  const std::string paths = parse_exit({"-h"}, {{"ORVANE_GATE_CA_FILE", "/etc/o/ca.pem"},
                                                {"ORVANE_GATE_CLIENT_KEY", "/k\x1b.pem"}})
                                .out;
  EXPECT_NE(paths.find("[env: ORVANE_GATE_CA_FILE=/etc/o/ca.pem]\n"), std::string::npos) << paths;
  EXPECT_NE(paths.find("[env: ORVANE_GATE_CLIENT_KEY=/k\\x1b.pem]\n"), std::string::npos) << paths;
}

// The version goes to standard output like the help, with the same precedence: errors before it
// are reported, nothing after it is looked at, and no setting is needed.
TEST(ParseArgs, Version) {
  const ParseExit v = parse_exit({"--version"}, {});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.err, "");
  EXPECT_EQ(v.out, "orvane-sensor " ORVANE_TEST_VERSION "\n");
  EXPECT_EQ(parse_exit({"--version", "--bogus", "-i", "a", "-i", "b"}, {}).out, v.out);
  EXPECT_EQ(parse_exit({"--version", "--help"}, {}).out, v.out);
  EXPECT_EQ(parse_exit({"--help", "--version"}, {}).out.substr(0, 6), "Usage:");
  EXPECT_EQ(parse_exit({"--batch-size", "x", "--version"}).status, 2);
  EXPECT_EQ(parse_exit({"--version=1"}).err.substr(0, parse_exit({"--version=1"}).err.find('\n')),
            "error: unexpected value '1' for '--version' found; no more were expected");
  EXPECT_EQ(parse_ok({"--iface=--version"}).iface, "--version");
}

TEST(ParseArgs, HelpReportsEarlierErrorsAndIgnoresLaterOnes) {
  EXPECT_EQ(parse_exit({"--help", "--bogus", "-i", "a", "-i", "b"}, {}).status, 0);
  EXPECT_EQ(parse_exit({"--batch-size", "x", "--help"}).status, 2);
  EXPECT_EQ(parse_exit({"-i", "a", "-i", "b", "-h"}).status, 2);
  // A value that happens to read "--help" is a value when joined.
  EXPECT_EQ(parse_ok({"--iface=--help"}).iface, "--help");
}

TEST(ScrubSecret, OverwritesOnlyTheSecretBytes) {
  std::string a0 = "orvane-sensor", a1 = "--hmac-secret", a2 = "S3cr3tVALUE", a3 = "-i",
              a4 = "eth0", a5 = "--hmac-secret=other", a6 = "--", a7 = "--hmac-secret=kept";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(),
                  a5.data(), a6.data(), a7.data(), nullptr};
  scrub_secret(8, argv);
  EXPECT_STREQ(argv[1], "--hmac-secret");
  EXPECT_STREQ(argv[2], "xxxxxxxxxxx");
  EXPECT_STREQ(argv[4], "eth0");
  EXPECT_STREQ(argv[5], "--hmac-secret=xxxxx");
  EXPECT_STREQ(argv[7], "--hmac-secret=kept");
}

TEST(ScrubSecret, OverwritesTheGateUrlPasswordInPlace) {
  std::string a0 = "orvane-sensor", a1 = "--gate-url", a2 = "https://u:pw@h/x", a3 = "--iface",
              a4 = "http://a:b@c", a5 = "--", a6 = "--gate-url=http://a:bc@h";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(),
                  a4.data(), a5.data(), a6.data(), nullptr};
  scrub_secret(7, argv);
  EXPECT_STREQ(argv[2], "https://u:**@h/x");
  EXPECT_STREQ(argv[4], "http://a:b@c");  // a value of another option
  EXPECT_STREQ(argv[6], "--gate-url=http://a:bc@h");

  std::string b0 = "orvane-sensor", b1 = "--gate-url=http://a:bc@h", b2 = "--gate-url",
              b3 = "http://h/p:q@r";
  char* argv2[] = {b0.data(), b1.data(), b2.data(), b3.data(), nullptr};
  scrub_secret(4, argv2);
  EXPECT_STREQ(argv2[1], "--gate-url=http://a:**@h");
  EXPECT_STREQ(argv2[3], "http://h/p:q@r");
}

}  // namespace
}  // namespace orvane::config
