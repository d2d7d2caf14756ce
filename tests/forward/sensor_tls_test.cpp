// The TLS options as the running sensor uses them: a collector behind a private authority that
// also demands a client certificate, reached with the CA file and the client certificate given
// on the command line and in the environment.
#include <gtest/gtest.h>

#include <chrono>

#include "support/kernel.hpp"
#include "support/rig.hpp"
#include "support/trust.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::SensorRig;

TEST(SensorTls, PrivateAuthorityAndClientCertificate) {
  ORVANE_REQUIRE_ROOT();
  SensorRig rig;
  const std::string server_cert = rig.dir().path("server.pem");
  const std::string server_key = rig.dir().path("server.key");
  const std::string client_cert = rig.dir().path("client.pem");
  const std::string client_key = rig.dir().path("client.key");
  test::make_self_signed_files(server_cert, server_key, "127.0.0.1",
                               {"subjectAltName=IP:127.0.0.1"});
  test::make_self_signed_files(client_cert, client_key, "orvane sensor",
                               {"extendedKeyUsage=clientAuth"});
  ASSERT_TRUE(rig.start_gate(
      {"--tls-cert", server_cert, "--tls-key", server_key, "--tls-client-ca", client_cert}));
  ASSERT_TRUE(rig.gate_url().starts_with("https://")) << rig.gate_url();
  const std::vector<std::string> ports{"--ports", "8108", "--flush-interval-ms", "100"};

  // Trusted, but without a client certificate: the collector ends the handshake.
  std::vector<std::string> args = ports;
  args.insert(args.end(), {"--gate-ca-file", server_cert});
  ASSERT_TRUE(rig.start_sensor({.args = args}));
  ASSERT_TRUE(rig.send({test::udp(8108, 1)}));
  ASSERT_TRUE(rig.wait_until([&] { return rig.error_lines() == 1; }, 15s)) << rig.state();
  EXPECT_NE(rig.log_lines(" ERROR ")[0].find("OrvaneGate unreachable: "), std::string::npos)
      << rig.log_lines(" ERROR ")[0];
  EXPECT_TRUE(rig.received().empty());

  // The same through the environment, with the client certificate: delivered.
  ASSERT_TRUE(rig.start_sensor({.args = ports,
                                .env = {{"ORVANE_GATE_CA_FILE", server_cert},
                                        {"ORVANE_GATE_CLIENT_CERT", client_cert},
                                        {"ORVANE_GATE_CLIENT_KEY", client_key}}}));
  ASSERT_TRUE(rig.send({test::udp(8108, 3)}));
  EXPECT_TRUE(rig.wait_for_records(3, 15s)) << rig.state();
  EXPECT_EQ(rig.error_lines(), 0u) << rig.state();
  EXPECT_EQ(rig.received().size(), 3u);
}

}  // namespace
}  // namespace orvane
