#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "forward/forwarder.hpp"
#include "harness.hpp"

namespace orvane::forward {
namespace {

using test::capture_log;
using test::Devgate;
using Lines = std::vector<std::string>;

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// A self-signed certificate and its key, made fresh for the test; by default for 127.0.0.1.
struct SelfSigned {
  test::TempDir dir;
  std::string cert = dir.path("cert.pem");
  std::string key = dir.path("key.pem");
  explicit SelfSigned(const std::string& name = "127.0.0.1",
                      const std::string& alt_names = "IP:127.0.0.1") {
    const auto r = orvane::test::run_process(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
         "-subj", "/CN=" + name, "-addext", "subjectAltName=" + alt_names},
        {});
    if (r.status != 0) throw std::runtime_error("openssl req failed: " + r.err);
  }
};

Forwarder make_forwarder(std::string url, asio::io_context& ctx = test::io()) {
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  auto f = Forwarder::new_(ctx.get_executor(), std::move(url), std::string(test::kSecret));
  if (!f) throw std::runtime_error(f.error().message());
  return std::move(f).value();
}

TEST(Https, UntrustedCertificateIsUnreachable) {
  SelfSigned tls;
  Devgate gate({"--tls-cert", tls.cert, "--tls-key", tls.key});
  ASSERT_TRUE(gate.url().starts_with("https://")) << gate.url();
  Forwarder f = make_forwarder(gate.url());
  f.buffer.push_back(test::make_event("198.18.0.1", 443));
  EXPECT_EQ(capture_log([&] { EXPECT_TRUE(test::flush_now(f).ok()); }),
            Lines{"ERROR OrvaneGate unreachable: SSL peer certificate or SSH remote key was not "
                  "OK: SSL certificate problem: self-signed certificate"});
  EXPECT_TRUE(gate.received().empty());
}

// Flushes one event to `url` in a child process that trusts `tls`'s certificate: it is added to
// the system CA bundle only inside a private mount namespace of that child, so nothing outside
// the test ever trusts it and nothing needs undoing. Returns the child's log lines.
Lines flush_trusting(const SelfSigned& tls, const std::string& url) {
  const std::string bundle = tls.dir.path("bundle.pem");
  {
    std::ifstream system(kSystemBundle);
    std::ifstream cert(tls.cert);
    std::ofstream out(bundle);
    out << system.rdbuf() << "\n" << cert.rdbuf();
  }
  int status = -1;
  const Lines lines = capture_log([&] {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Child: its output goes to the capture; its exit status says how far it got.
      if (unshare(CLONE_NEWNS) != 0) _exit(10);
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(11);
      if (mount(bundle.c_str(), kSystemBundle, nullptr, MS_BIND, nullptr) != 0) _exit(12);
      // A context of its own: the parent's may share its reactor with the child after a fork.
      asio::io_context ctx;
      Forwarder f = make_forwarder(url, ctx);
      f.buffer.push_back(test::make_event("198.18.0.1", 443));
      _exit(test::flush_now(f, ctx).ok() ? 0 : 13);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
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
  Devgate gate({"--tls-cert", tls.cert, "--tls-key", tls.key});
  EXPECT_EQ(flush_trusting(tls, gate.url()), Lines{" INFO flush complete sent=1 blocked=0"});
  EXPECT_EQ(gate.received().size(), 1u);
}

TEST(Https, TrustedCertificateForAnotherHostIsRefused) {
  // Trusted, valid, but issued for a name the URL does not use: only the host-name check stops it.
  if (!can_mount()) GTEST_SKIP() << "needs root to bind-mount a CA bundle";
  SelfSigned tls("gate.example", "DNS:gate.example");
  Devgate gate({"--tls-cert", tls.cert, "--tls-key", tls.key});
  EXPECT_EQ(flush_trusting(tls, gate.url()),
            Lines{"ERROR OrvaneGate unreachable: SSL peer certificate or SSH remote key was not "
                  "OK: SSL: no alternative certificate subject name matches target host name "
                  "'127.0.0.1'"});
  EXPECT_TRUE(gate.received().empty());
}

}  // namespace
}  // namespace orvane::forward
