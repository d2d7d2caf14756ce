// The sensor binary as a user meets it: exit statuses, the streams, the banner.
#include <gtest/gtest.h>

#include <regex>

#include "support/process.hpp"

namespace orvane {
namespace {

using test::Env;
using test::ProcessResult;

ProcessResult run(std::vector<std::string> args, const Env& env) {
  args.insert(args.begin(), ORVANE_SENSOR_BIN);
  return test::run_process(args, env);
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

const std::string kTimestamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)";
const std::string kBanner = "\xF0\x9F\x8C\x95 OrvaneGate Sensor ONLINE \xE2\x80\x94 Tavorine Phase";
// The probe path points nowhere so that start-up ends right after the banner.
const Env kRunEnv{{"ORVANE_EBPF_OBJ", "/nonexistent/orvane-test.o"}};

Env with(Env env, const Env& more) {
  env.insert(more.begin(), more.end());
  return env;
}

TEST(Binary, HelpGoesToStdoutWithStatusZeroAndNoLogLine) {
  for (const std::string flag : {"-h", "--help"}) {
    const ProcessResult r = run({flag}, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(
        r.out.starts_with("Usage: orvane-sensor [OPTIONS] --gate-url <GATE_URL> "
                          "--hmac-secret <HMAC_SECRET>\n"))
        << r.out;
    EXPECT_NE(r.out.find("Interfaz de red a monitorear [default: eth0]"), std::string::npos);
    EXPECT_EQ(r.out.find("INFO"), std::string::npos);
  }
}

TEST(Binary, MissingSettingsAreAUsageErrorWithoutBanner) {
  const ProcessResult r = run({}, {});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(
      r.err.starts_with("error: the following required arguments were not provided:\n"
                        "  --gate-url <GATE_URL>\n  --hmac-secret <HMAC_SECRET>\n"))
      << r.err;
  EXPECT_NE(r.err.find("For more information, try '--help'."), std::string::npos);
}

TEST(Binary, IntegerEdgeValues) {
  const Env env = with(
      kRunEnv,
      {{"ORVANE_GATE_URL", "http://127.0.0.1:9"}, {"ORVANE_HMAC_SECRET", "k"}, {"NO_COLOR", "1"}});
  for (const std::string ok : {"0", "+7", "18446744073709551615"}) {
    const ProcessResult r = run({"--batch-size", ok, "--flush-interval-ms", ok}, env);
    EXPECT_EQ(r.status, 1) << ok << ": " << r.err;  // gets past parsing to the missing probe
    EXPECT_NE(r.out.find(kBanner), std::string::npos) << ok;
  }
  for (const std::string bad : {"18446744073709551616", "-5", "1.5", "10 ms"}) {
    const ProcessResult r = run({"--flush-interval-ms", bad}, env);
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_EQ(r.out, "") << bad;
    EXPECT_TRUE(r.err.starts_with("error: invalid value '" + bad +
                                  "' for '--flush-interval-ms <FLUSH_INTERVAL_MS>'"))
        << r.err;
  }
}

TEST(Binary, BannerWithoutColour) {
  const ProcessResult r = run({"--gate-url", "https://cli.example/w"},
                              with(kRunEnv, {{"ORVANE_GATE_URL", "http://env.example"},
                                             {"ORVANE_HMAC_SECRET", "k"},
                                             {"NO_COLOR", "1"}}));
  const std::regex banner(kTimestamp + "  INFO " + kBanner +
                          R"( iface=eth0 gate=https://cli\.example/w )"
                          R"(ports=\[8108, 8332, 3000, 28332, 28333, 28334, 28335\]\n)");
  EXPECT_TRUE(std::regex_match(first_line(r.out), banner)) << r.out;
}

TEST(Binary, BannerWithColourUnlessNoColorHasAValue) {
  const std::string esc = "\x1b\\[";
  const std::regex banner(esc + "2m" + kTimestamp + esc + "0m " + esc + "32m INFO" + esc + "0m " +
                          kBanner + " " + esc + "3miface" + esc + "0m" + esc + "2m=" + esc +
                          "0mveth9 " + esc + "3mgate" + esc + "0m" + esc + "2m=" + esc +
                          "0mhttp://g " + esc + "3mports" + esc + "0m" + esc + "2m=" + esc +
                          R"(0m\[22, 0\]\n)");
  const Env base = with(kRunEnv, {{"ORVANE_GATE_URL", "http://g"}, {"ORVANE_HMAC_SECRET", "k"}});
  // Unset, empty and non-UTF-8 NO_COLOR all keep colour, even though stdout is a pipe.
  for (const Env& env :
       {base, with(base, {{"NO_COLOR", ""}}), with(base, {{"NO_COLOR", "\xFF"}})}) {
    const ProcessResult r = run({"-iveth9", "--ports", "22,0"}, env);
    EXPECT_TRUE(std::regex_match(first_line(r.out), banner)) << r.out;
  }
  const ProcessResult plain = run({"-iveth9", "--ports", "22,0"}, with(base, {{"NO_COLOR", "0"}}));
  EXPECT_EQ(plain.out.find('\x1b'), std::string::npos) << plain.out;
}

TEST(Binary, FatalErrorReportAfterBanner) {
  const ProcessResult r =
      run({"--gate-url=http://g", "--hmac-secret=k"}, with(kRunEnv, {{"NO_COLOR", "1"}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n"));
  EXPECT_NE(r.out.find(kBanner), std::string::npos);
  EXPECT_EQ(r.out.find("eBPF program loaded on "), std::string::npos);
}

TEST(Binary, ClosedStandardOutputDoesNotStopTheReport) {
  // Nobody will ever read the log lines.
  test::Child sensor({ORVANE_SENSOR_BIN, "--gate-url=http://g", "--hmac-secret=k"},
                     {{"ORVANE_EBPF_OBJ", "/nonexistent/p.o"}}, test::StdoutPipe::closed);
  const auto status = sensor.wait_exit(10000);
  ASSERT_TRUE(status) << "still running";
  EXPECT_EQ(*status, 1) << "(128 + N: ended by signal N)";
  const std::string& report = sensor.err();
  EXPECT_TRUE(report.find("Error: no se pudo leer /nonexistent/p.o\n") != std::string::npos)
      << report;
  EXPECT_NE(report.find("log output failed: Broken pipe"), std::string::npos) << report;
}

TEST(Binary, SecretLeavesNoTraceInOutput) {
  const ProcessResult r = run({"--gate-url", "http://127.0.0.1:9", "--hmac-secret", "S3cr3tVALUE"},
                              with(kRunEnv, {{"NO_COLOR", "1"}}));
  EXPECT_NE(r.out.find(kBanner), std::string::npos);
  EXPECT_EQ(r.out.find("S3cr3t"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("S3cr3t"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace orvane
