#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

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

Forwarder make_forwarder(std::string url, asio::io_context& ctx = test::io()) {
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  auto f = Forwarder::new_(ctx.get_executor(), std::move(url), std::string(test::kSecret));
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

}  // namespace
}  // namespace orvane::forward
