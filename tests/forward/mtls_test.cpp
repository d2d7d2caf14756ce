// Mutual TLS through a real server: nginx in front of devgate with ssl_verify_client on, the
// forwarder trusting the front's authority through its CA file and presenting a client
// certificate or not.
#include <gtest/gtest.h>

#include <cstdlib>

#include "forward/collector_check.hpp"
#include "forward/forwarder.hpp"
#include "harness.hpp"
#include "support/h2front.hpp"
#include "support/trust.hpp"

namespace orvane::forward {
namespace {

using orvane::test::H2Front;
using test::capture_log;
using test::Devgate;
using Lines = std::vector<std::string>;

// A self-signed client certificate and its key; the certificate is its own authority.
struct ClientCertificate {
  test::TempDir dir;
  std::string cert = dir.path("client.pem");
  std::string key = dir.path("client.key");
  ClientCertificate() {
    orvane::test::make_self_signed_files(cert, key, "orvane sensor",
                                         {"extendedKeyUsage=clientAuth"});
  }
};

Lines flush_one(const std::string& url, TlsFiles tls) {
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);
  return capture_log([&] {
    auto f = Forwarder::new_(test::io().get_executor(), url, std::string(test::kSecret),
                             {.tls = std::move(tls)});
    ASSERT_TRUE(f) << f.error().message();
    f->add(test::make_event("198.18.0.1", 8108));
    EXPECT_TRUE(test::flush_now(*f).ok());
  });
}

TEST(MutualTls, FrontAcceptsOnlyTheClientCertificateItTrusts) {
  Devgate gate({});
  ClientCertificate client;
  ClientCertificate stranger;
  H2Front front(gate.url(), {.client_ca = client.cert});

  // Without a certificate, or with one it does not trust, nginx answers 400 and passes nothing on.
  for (const TlsFiles& tls :
       {TlsFiles{.ca_file = front.ca_file()}, TlsFiles{.ca_file = front.ca_file(),
                                              .client_cert = stranger.cert,
                                              .client_key = stranger.key}}) {
    const Lines refused = flush_one(front.url(), tls);
    ASSERT_EQ(refused.size(), 1u) << testing::PrintToString(refused);
    EXPECT_EQ(refused[0], "ERROR OrvaneGate HTTP 400 Bad Request");
  }
  EXPECT_TRUE(gate.received().empty());

  const Lines accepted =
      flush_one(front.url(),
                {.ca_file = front.ca_file(), .client_cert = client.cert, .client_key = client.key});
  EXPECT_EQ(accepted, Lines{" INFO flush complete sent=1 blocked=0"});
  EXPECT_EQ(gate.received().size(), 1u);
}

// A collector that asks for a client certificate when none is set: the start-up check says so
// (nginx would only answer each request 400); with the certificate it finds nothing wrong.
TEST(MutualTls, StartUpCheckSeesAMissingClientCertificate) {
  Devgate gate({});
  ClientCertificate client;
  H2Front front(gate.url(), {.client_ca = client.cert});
  TlsFiles without{.ca_file = front.ca_file()};
  ASSERT_TRUE(check_tls_files(without));
  const auto failure = check_collector(front.url(), front.url(), without);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->cause, "the collector asks for a client certificate and none is set");
  EXPECT_EQ(failure->setting, "--gate-client-cert and --gate-client-key (unset)");
  TlsFiles with{.ca_file = front.ca_file(), .client_cert = client.cert, .client_key = client.key};
  ASSERT_TRUE(check_tls_files(with));
  const auto none = check_collector(front.url(), front.url(), with);
  EXPECT_FALSE(none) << none->cause;
  EXPECT_TRUE(gate.received().empty());
}

}  // namespace
}  // namespace orvane::forward
