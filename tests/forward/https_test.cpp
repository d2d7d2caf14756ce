#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "forward/collector_check.hpp"
#include "forward/forwarder.hpp"
#include "harness.hpp"
#include "support/trust.hpp"

namespace orvane::forward {
namespace {

using test::capture_log;
using test::Devgate;
using Lines = std::vector<std::string>;

// A self-signed certificate and its key, made fresh for the test; by default for 127.0.0.1.
struct SelfSigned {
  test::TempDir dir;
  orvane::test::Certificates files;
  explicit SelfSigned(const std::string& name = "127.0.0.1",
                      const std::string& alt_names = "IP:127.0.0.1")
      : files(orvane::test::make_self_signed(dir.dir(), name, alt_names)) {}
};

Forwarder make_forwarder(std::string url, asio::io_context& ctx = test::io(), TlsFiles tls = {}) {
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  auto f = Forwarder::new_(ctx.get_executor(), std::move(url), std::string(test::kSecret),
                           {.tls = std::move(tls)});
  if (!f) throw std::runtime_error(f.error().message());
  return std::move(f).value();
}

TEST(Https, UntrustedCertificateIsUnreachable) {
  SelfSigned tls;
  Devgate gate({"--tls-cert", tls.files.cert, "--tls-key", tls.files.key});
  ASSERT_TRUE(gate.url().starts_with("https://")) << gate.url();
  Forwarder f = make_forwarder(gate.url());
  f.add(test::make_event("198.18.0.1", 443));
  EXPECT_EQ(capture_log([&] { EXPECT_TRUE(test::flush_now(f).ok()); }),
            Lines{"ERROR OrvaneGate unreachable: SSL peer certificate or SSH remote key was not "
                  "OK: SSL certificate problem: self-signed certificate"});
  EXPECT_TRUE(gate.received().empty());
}

// Flushes one event to `url` where `tls`'s certificate is trusted through the system's CA bundle
// (see orvane::test::run_trusting). Returns the log lines.
Lines flush_trusting(const SelfSigned& tls, const std::string& url) {
  const std::string bundle = tls.dir.path("bundle.pem");
  orvane::test::write_bundle_with(bundle, tls.files.ca);
  int result = -1;
  const Lines lines = capture_log([&] {
    result = orvane::test::run_trusting(bundle, [&] {
      // A context of its own: the forwarder's sockets live on the thread that trusts.
      asio::io_context ctx;
      Forwarder f = make_forwarder(url, ctx);
      f.add(test::make_event("198.18.0.1", 443));
      return test::flush_now(f, ctx).ok() ? 0 : 13;
    });
  });
  EXPECT_EQ(result, 0);
  return lines;
}

bool can_mount() {
  if (geteuid() == 0) return true;
  if (std::getenv("CI") != nullptr) ADD_FAILURE() << "needs root under CI";
  return false;
}

TEST(Https, CertificateTrustedThroughTheSystemStoreIsAccepted) {
  if (!can_mount()) GTEST_SKIP() << "needs root to bind-mount a CA bundle";
  SelfSigned tls;
  Devgate gate({"--tls-cert", tls.files.cert, "--tls-key", tls.files.key});
  EXPECT_EQ(flush_trusting(tls, gate.url()), Lines{" INFO flush complete sent=1 blocked=0"});
  EXPECT_EQ(gate.received().size(), 1u);
}

TEST(Https, TrustedCertificateForAnotherHostIsRefused) {
  // Trusted, valid, but issued for a name the URL does not use: only the host-name check stops it.
  if (!can_mount()) GTEST_SKIP() << "needs root to bind-mount a CA bundle";
  SelfSigned tls("gate.example", "DNS:gate.example");
  Devgate gate({"--tls-cert", tls.files.cert, "--tls-key", tls.files.key});
  EXPECT_EQ(flush_trusting(tls, gate.url()),
            Lines{"ERROR OrvaneGate unreachable: SSL peer certificate or SSH remote key was not "
                  "OK: SSL: no alternative certificate subject name matches target host name "
                  "'127.0.0.1'"});
  EXPECT_TRUE(gate.received().empty());
}

// Flushes one event to `url` trusting only the authorities in `ca_file`; the log lines.
Lines flush_with_ca_file(const std::string& url, const std::string& ca_file,
                         asio::io_context& ctx = test::io()) {
  return capture_log([&] {
    Forwarder f = make_forwarder(url, ctx, {.ca_file = ca_file});
    f.add(test::make_event("198.18.0.1", 443));
    EXPECT_TRUE(test::flush_now(f, ctx).ok());
  });
}

const Lines kDelivered{" INFO flush complete sent=1 blocked=0"};

// A private authority named by its file, the system's store untouched: what it issued is
// accepted, what another issued is not, and the host name is still checked.
TEST(Https, CaFileIsTrustedAndVerificationStaysOn) {
  SelfSigned tls;
  SelfSigned other("another authority", "DNS:other.example");
  Devgate gate({"--tls-cert", tls.files.cert, "--tls-key", tls.files.key});
  EXPECT_EQ(flush_with_ca_file(gate.url(), tls.files.cert), kDelivered);
  EXPECT_EQ(gate.received().size(), 1u);
  EXPECT_EQ(flush_with_ca_file(gate.url(), other.files.cert),
            Lines{"ERROR OrvaneGate unreachable: SSL peer certificate or SSH remote key was not "
                  "OK: SSL certificate problem: self-signed certificate"});

  SelfSigned named("gate.example", "DNS:gate.example");
  Devgate named_gate({"--tls-cert", named.files.cert, "--tls-key", named.files.key});
  EXPECT_EQ(flush_with_ca_file(named_gate.url(), named.files.cert),
            Lines{"ERROR OrvaneGate unreachable: SSL peer certificate or SSH remote key was not "
                  "OK: SSL: no alternative certificate subject name matches target host name "
                  "'127.0.0.1'"});
  EXPECT_TRUE(named_gate.received().empty());
  EXPECT_EQ(gate.received().size(), 1u);
}

// The CA file replaces the system's store, its bundle and its hashed directory alike: with the
// collector's authority in both (a private mount namespace shows a copy of /etc/ssl/certs that
// holds it), a CA file that does not hold it still refuses the collector.
TEST(Https, CaFileReplacesTheSystemStore) {
  if (!can_mount()) GTEST_SKIP() << "needs root to bind-mount the system's certificates";
  SelfSigned tls;
  SelfSigned other("another authority", "DNS:other.example");
  Devgate gate({"--tls-cert", tls.files.cert, "--tls-key", tls.files.key});
  const std::string certs = tls.dir.path("certs");
  std::filesystem::create_directory(certs);
  orvane::test::write_bundle_with(certs + "/ca-certificates.crt", tls.files.cert);
  const auto hash = orvane::test::run_process(
      {"/usr/bin/openssl", "x509", "-hash", "-noout", "-in", tls.files.cert}, {});
  ASSERT_EQ(hash.status, 0) << hash.err;
  std::filesystem::copy_file(tls.files.cert,
                             certs + "/" + hash.out.substr(0, hash.out.find('\n')) + ".0");

  Lines system_store;
  Lines with_ca_file;
  const int result = orvane::test::run_trusting(certs + "/ca-certificates.crt", [&] {
    if (mount(certs.c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0) return 124;
    asio::io_context ctx;
    system_store = capture_log([&] {
      Forwarder f = make_forwarder(gate.url(), ctx);
      f.add(test::make_event("198.18.0.1", 443));
      EXPECT_TRUE(test::flush_now(f, ctx).ok());
    });
    with_ca_file = flush_with_ca_file(gate.url(), other.files.cert, ctx);
    return 0;
  });
  ASSERT_EQ(result, 0);
  EXPECT_EQ(system_store, kDelivered) << "the copy of the system's store is not in use";
  ASSERT_EQ(with_ca_file.size(), 1u);
  EXPECT_TRUE(with_ca_file[0].starts_with("ERROR OrvaneGate unreachable: SSL peer certificate"))
      << with_ca_file[0];
  EXPECT_EQ(gate.received().size(), 1u);
}

// The CA file is read again when it changes, while the sensor runs: an authority rotated in the
// file, then the collector moved to a certificate of the new one, loses no event. A file that
// goes missing costs one warning and the last good authorities stay. The first file is a whole
// system bundle (~200 KiB) with the collector's authority last in it.
TEST(Https, CaFileRotatedWhileRunning) {
  test::TempDir dir;
  std::filesystem::create_directory(dir.path("old"));
  std::filesystem::create_directory(dir.path("new"));
  const auto old_ca = orvane::test::make_authority(dir.path("old"));
  const auto new_ca = orvane::test::make_authority(dir.path("new"));
  const std::string ca_file = dir.path("ca.pem");
  orvane::test::write_bundle_with(ca_file, old_ca.ca);
  ASSERT_GT(std::filesystem::file_size(ca_file), 100u << 10);
  // Replaced as an operator's tools do: written aside, then renamed over it.
  const auto replace_ca_file = [&](const std::string& from) {
    std::filesystem::copy_file(from, ca_file + ".new",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(ca_file + ".new", ca_file);
  };

  const std::string record = dir.path("record");
  auto gate = std::make_unique<Devgate>(
      std::vector<std::string>{"--tls-cert", old_ca.cert, "--tls-key", old_ca.key}, "s3cret",
      orvane::test::DevgateSite{.record = record});
  const std::string url = gate->url();
  const std::string listen = url.substr(std::string("https://").size());
  // The collector on the same address with another certificate: connections to it are new.
  const auto move_gate = [&](const orvane::test::Certificates& to) {
    gate.reset();
    gate = std::make_unique<Devgate>(
        std::vector<std::string>{"--tls-cert", to.cert, "--tls-key", to.key}, "s3cret",
        orvane::test::DevgateSite{.listen = listen, .record = record});
  };
  Forwarder f = make_forwarder(url, test::io(), {.ca_file = ca_file});
  const auto flush_events = [&](int n) {
    return capture_log([&] {
      for (int i = 0; i < n; ++i) f.add(test::make_event("198.18.0.1", 443, i + 1));
      EXPECT_TRUE(test::flush_now(f).ok());
    });
  };
  EXPECT_EQ(flush_events(1), kDelivered);

  replace_ca_file(new_ca.ca);
  move_gate(new_ca);
  const Lines rotated = flush_events(5);
  ASSERT_EQ(rotated.size(), 2u) << testing::PrintToString(rotated);
  EXPECT_EQ(rotated[0],
            " INFO the CA file was read again; new connections use it path=\"" + ca_file + "\"");
  EXPECT_EQ(rotated[1], " INFO flush complete sent=5 blocked=0");

  // Gone: one warning on the next new connection, none on the one after; delivery goes on.
  std::filesystem::remove(ca_file);
  move_gate(new_ca);
  const Lines gone = flush_events(1);
  ASSERT_EQ(gone.size(), 2u) << testing::PrintToString(gone);
  EXPECT_EQ(gone[0], " WARN cannot read the CA file again; the last good one stays in use path=\"" +
                         ca_file + "\" cause=\"No such file or directory\"");
  EXPECT_EQ(gone[1], " INFO flush complete sent=1 blocked=0");
  move_gate(new_ca);
  EXPECT_EQ(flush_events(1), kDelivered);
  EXPECT_EQ(gate->received().size(), 8u);
}

TEST(Https, CaFileThatStopsParsingKeepsTheLastGoodAuthorities) {
  test::TempDir dir;
  const auto authority = orvane::test::make_authority(dir.dir());
  const std::string ca_file = dir.path("trusted.pem");
  std::filesystem::copy_file(authority.ca, ca_file);
  const std::string record = dir.path("record");
  const std::vector<std::string> args{"--tls-cert", authority.cert, "--tls-key", authority.key};
  auto gate =
      std::make_unique<Devgate>(args, "s3cret", orvane::test::DevgateSite{.record = record});
  const std::string listen = gate->url().substr(std::string("https://").size());
  Forwarder f = make_forwarder(gate->url(), test::io(), {.ca_file = ca_file});
  const auto flush_one = [&] {
    return capture_log([&] {
      f.add(test::make_event("198.18.0.1", 443));
      EXPECT_TRUE(test::flush_now(f).ok());
    });
  };
  EXPECT_EQ(flush_one(), kDelivered);
  // Rewritten with something that is no certificate; the collector restarted, so the next
  // request needs a new connection, which still trusts the authority read before.
  {
    std::ofstream broken(ca_file, std::ios::trunc);
    broken << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  }
  gate.reset();
  gate = std::make_unique<Devgate>(args, "s3cret",
                                   orvane::test::DevgateSite{.listen = listen, .record = record});
  const Lines lines = flush_one();
  ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with(
      " WARN cannot read the CA file again; the last good one stays in use path=\"" + ca_file))
      << lines[0];
  EXPECT_EQ(lines[1], kDelivered[0]);
  EXPECT_EQ(gate->received().size(), 2u);
}

TEST(Https, ACollectorThatWillNotResumeASessionLosesNoEvent) {
  // A collector that asks for client certificates resumes a TLS session only within a session
  // id context; without one it fails the handshake of every connection that offers one. Closing
  // each connection after one answer, it makes the sensor open a new one for each event, and
  // offer the session of the one before: such a handshake fails before any byte of the request
  // left, and the request goes out once more on a full handshake.
  test::TempDir dir;
  const auto server = orvane::test::make_authority(dir.dir());
  const std::string client_cert = dir.path("client.pem");
  const std::string client_key = dir.path("client.key");
  orvane::test::make_self_signed_files(client_cert, client_key, "orvane sensor",
                                       {"extendedKeyUsage=clientAuth"});
  for (const bool resumes : {false, true}) {
    SCOPED_TRACE(resumes ? "resumes sessions" : "refuses resumed sessions");
    std::vector<std::string> args{
        "--tls-cert", server.cert,       "--tls-key", server.key,
        "--quiet",    "--tls-client-ca", client_cert, "--requests-per-connection",
        "1"};
    if (!resumes) args.push_back("--tls-no-resumption");
    Devgate gate(args);
    test::Window w(
        gate.url(),
        {.tls = {.ca_file = server.ca, .client_cert = client_cert, .client_key = client_key}});
    const Lines lines = capture_log([&] {
      w.start([](Forwarder& f) -> asio::awaitable<void> {
        for (std::uint64_t ts = 1; ts <= 5; ++ts) f.add(test::make_event("198.18.0.1", 443, ts));
        EXPECT_TRUE((co_await f.flush()).ok());
        co_await f.idle();
      });
      ASSERT_TRUE(w.finish(std::chrono::seconds(20)));
    });
    EXPECT_EQ(test::count_starting(lines, "ERROR "), 0u) << testing::PrintToString(lines);
    EXPECT_EQ(w.f->ended().delivered, 5u);
    EXPECT_EQ(gate.received().size(), 5u);
    if (!resumes) continue;
    // The development collector resumes a session it issued (openssl's own client says so).
    const auto connect = [&](const std::string& session_flag) {
      const std::string session = dir.path("session.pem");
      return orvane::test::run_process(
          {"/bin/sh", "-c",
           "(printf 'OPTIONS * HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n'; sleep 0.5) | "
           "openssl s_client -connect " +
               gate.url().substr(std::string("https://").size()) + " -CAfile " + server.ca +
               " -cert " + client_cert + " -key " + client_key + " " + session_flag + " " +
               session},
          {}, 10000);
    };
    EXPECT_NE(connect("-sess_out").out.find("\nNew, TLS"), std::string::npos);
    const auto again = connect("-sess_in");
    EXPECT_NE(again.out.find("\nReused, TLS"), std::string::npos) << again.out << again.err;
  }
}

TEST(Https, ConnectionClosedWithoutCloseNotifyAfterTheRequestIsNotSentAgain) {
  // HTTP/1.1 over TLS: the collector reads a request on a kept-alive connection and drops the
  // connection without an answer and without ending TLS (it died). libcurl would send the
  // request again on a new connection; the collector may have taken it, so the event fails.
  SelfSigned tls;
  Devgate gate({"--tls-cert", tls.files.cert, "--tls-key", tls.files.key, "--close-every", "2"});
  Forwarder f = make_forwarder(gate.url(), test::io(), {.ca_file = tls.files.cert});
  const Lines lines = capture_log([&] {
    for (std::uint64_t ts = 1; ts <= 4; ++ts) f.add(test::make_event("198.18.0.1", 443, ts));
    EXPECT_TRUE(test::flush_now(f).ok());
  });
  const std::string failed =
      "ERROR OrvaneGate unreachable: connection closed without an answer after the request was "
      "sent; not sent again";
  EXPECT_EQ(lines, (Lines{failed, failed, " INFO flush complete sent=2 blocked=0"}));
  EXPECT_EQ(gate.received().size(), 4u) << "a request reached the collector twice";
}

// The start-up check names the setting behind each mistake, and finds nothing wrong with a
// collector it can reach as configured; it sends no event.
TEST(CollectorCheck, NamesTheSettingBehindEachMistake) {
  test::TempDir dir;
  std::filesystem::create_directory(dir.path("a"));
  std::filesystem::create_directory(dir.path("b"));
  const auto authority = orvane::test::make_authority(dir.path("a"));
  const auto stranger = orvane::test::make_authority(dir.path("b"));
  SelfSigned named("gate.example", "DNS:gate.example");
  Devgate gate({"--tls-cert", authority.cert, "--tls-key", authority.key});
  Devgate named_gate({"--tls-cert", named.files.cert, "--tls-key", named.files.key});
  Devgate plain({});
  // Mutual TLS: a client certificate the collector does not trust passes the TLS 1.3 handshake on
  // the client's side, and is refused right after it.
  const std::string trusted = dir.path("trusted-client.pem");
  const std::string stranger_cert = dir.path("stranger-client.pem");
  const std::string stranger_key = dir.path("stranger-client.key");
  orvane::test::make_self_signed_files(trusted, dir.path("trusted-client.key"), "trusted",
                                       {"extendedKeyUsage=clientAuth"});
  orvane::test::make_self_signed_files(stranger_cert, stranger_key, "stranger",
                                       {"extendedKeyUsage=clientAuth"});
  Devgate mutual(
      {"--tls-cert", authority.cert, "--tls-key", authority.key, "--tls-client-ca", trusted});
  const test::ClosedPort closed_port;
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port.port());
  const std::string bare = gate.url().substr(std::string("https://").size());
  struct Case {
    std::string what;
    std::string url;
    std::optional<std::string> ca_file;
    std::string cause;  // the start of it; empty: no failure
    std::string setting;
    std::optional<std::string> client_cert = std::nullopt;  // and its key beside it
    std::optional<std::string> client_key = std::nullopt;
  };
  const Case cases[] = {
      {"reachable over TLS", gate.url(), authority.ca, "", ""},
      {"reachable in plain HTTP", plain.url(), std::nullopt, "", ""},
      {"no scheme", bare, authority.ca, "no scheme: the URL must begin with https:// or http://",
       "--gate-url " + bare},
      {"another scheme", "ftp://" + bare, authority.ca, "unsupported scheme \"ftp\"",
       "--gate-url ftp://" + bare},
      {"another authority's CA file", gate.url(), stranger.ca,
       "the collector's certificate is not issued by an authority the sensor trusts",
       "--gate-ca-file " + stranger.ca},
      {"the system's store", gate.url(), std::nullopt,
       "the collector's certificate is not issued by an authority the sensor trusts",
       "--gate-ca-file (unset: the system's CA store is used)"},
      {"a certificate for another host", named_gate.url(), named.files.cert,
       "the collector's certificate is not for the URL's host", "--gate-url " + named_gate.url()},
      {"nothing listening", closed, std::nullopt,
       "cannot reach the collector: ", "--gate-url " + closed},
      {"a client certificate the collector refuses", mutual.url(), authority.ca,
       "the collector refused the connection: ", "--gate-client-cert " + stranger_cert,
       stranger_cert, stranger_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TlsFiles tls{.ca_file = c.ca_file, .client_cert = c.client_cert, .client_key = c.client_key};
    ASSERT_TRUE(check_tls_files(tls));
    const auto failure = check_collector(c.url, c.url, tls);
    if (c.cause.empty()) {
      EXPECT_FALSE(failure) << failure->cause;
      continue;
    }
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->cause.starts_with(c.cause)) << failure->cause;
    EXPECT_EQ(failure->setting, c.setting);
  }
  EXPECT_TRUE(gate.received().empty());
  EXPECT_TRUE(plain.received().empty());
  EXPECT_TRUE(mutual.received().empty());
}

}  // namespace
}  // namespace orvane::forward
