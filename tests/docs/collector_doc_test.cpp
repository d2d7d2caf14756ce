// The Python code of docs/collector-protocol.md, taken from the document as it stands and run
// against requests the sensor really sent, so that the document cannot drift from the sensor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/kernel.hpp"
#include "support/rig.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every ```python block of the document, in order, as one module.
std::string python_code(const std::string& doc) {
  std::string code;
  const std::regex block(R"(\n```python\n([\s\S]*?)\n```\n)");
  for (std::sregex_iterator it(doc.begin(), doc.end(), block), end; it != end; ++it) {
    code += (*it)[1].str() + "\n\n";
  }
  return code;
}

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
  }
  return out;
}

struct Request {
  std::string body;
  std::string signature;
};

// Runs the document's `verify` once per case and returns its answers, "valid" or "invalid",
// one per line. Secrets and bodies travel hex-encoded so that any byte survives.
std::string run_verify(const std::vector<std::pair<std::string, Request>>& cases) {
  const std::string doc = read_text(ORVANE_COLLECTOR_DOC);
  const std::string code = python_code(doc);
  EXPECT_NE(code.find("def verify("), std::string::npos) << "no verify() in the document";
  const test::TempDir dir;
  const std::string script_path = dir.path("verify.py");
  const std::string cases_path = dir.path("cases");
  {
    std::ofstream script(script_path);
    script << code << R"(
import sys as _sys

for _line in open(_sys.argv[1]):
    _secret, _body, _signature = _line.split()
    _ok = verify(bytes.fromhex(_secret), bytes.fromhex(_body), _signature)
    print("valid" if _ok else "invalid")
)";
    std::ofstream list(cases_path);
    for (const auto& [secret, request] : cases) {
      list << hex(secret) << ' ' << hex(request.body) << ' ' << request.signature << '\n';
    }
  }
  const test::ProcessResult r =
      test::run_process({"/usr/bin/python3", script_path, cases_path}, {}, 20000);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// What a collector must refuse: a changed byte, the same event re-serialised with spaces, and
// the right body under another secret.
std::vector<std::pair<std::string, Request>> cases_for(const std::string& secret,
                                                       const Request& real) {
  Request changed = real;
  const auto at = changed.body.find("198.18.0.");
  if (at != std::string::npos) changed.body[at + 9] ^= 1;
  Request spaced = real;
  spaced.body = std::regex_replace(real.body, std::regex(R"(([,:])(["0-9]))"), "$1 $2");
  return {{secret, real}, {secret, changed}, {secret, spaced}, {secret + "x", real}};
}

constexpr const char* kVerdicts = "valid\ninvalid\ninvalid\ninvalid\n";

TEST(CollectorDoc, PythonVerifierAcceptsTheDocumentsOwnExampleAndNothingElse) {
  const std::string doc = read_text(ORVANE_COLLECTOR_DOC);
  std::smatch secret, signature, length, body;
  ASSERT_TRUE(std::regex_search(doc, secret, std::regex("with the secret `([^`]+)`")));
  ASSERT_TRUE(std::regex_search(doc, signature, std::regex("X-Orvane-Signature: ([0-9a-f]+)\n")));
  ASSERT_TRUE(std::regex_search(doc, length, std::regex("Content-Length: ([0-9]+)\n\n")));
  ASSERT_TRUE(std::regex_search(doc, body, std::regex("Content-Length: [0-9]+\n\n(\\{.*\\})\n")));
  EXPECT_EQ(std::to_string(body[1].length()), length[1].str());
  const Request example{body[1].str(), signature[1].str()};
  ASSERT_NE(example.body.find("198.18.0."), std::string::npos);
  EXPECT_EQ(run_verify(cases_for(secret[1].str(), example)), kVerdicts);
}

TEST(CollectorDoc, PythonVerifierAcceptsRealRequestsAndRejectsTamperedOnes) {
  ORVANE_REQUIRE_ROOT();
  test::SensorRig rig("doc-test-secret-" + std::to_string(getpid()));
  ASSERT_TRUE(rig.start_gate());
  ASSERT_TRUE(rig.start_sensor(
      {.args = {"--ports", "8108", "--flush-interval-ms", "100"}, .secret_in_env = true}));

  // One packet event and one security event (an XMAS scan probe).
  ASSERT_TRUE(rig.send({test::udp(8108, 1), test::tcp(22, 1, 0, "FPU")}));
  ASSERT_TRUE(rig.wait_until([&] { return rig.received().size() >= 2 && rig.settled(); }, 10s))
      << rig.log();
  std::vector<Request> requests;
  for (const test::Received& r : rig.received()) requests.push_back({r.body, r.signature});
  ASSERT_EQ(requests.size(), 2u) << rig.log();
  const int security = std::count_if(requests.begin(), requests.end(), [](const Request& r) {
    return r.body.find(R"("iface":"sivrel-filter")") != std::string::npos;
  });
  EXPECT_EQ(security, 1);

  for (const Request& request : requests) {
    SCOPED_TRACE(request.body);
    EXPECT_EQ(run_verify(cases_for(rig.secret(), request)), kVerdicts);
  }
}

// The document's Python handler as the collector of a real sensor whose window sizes itself over
// plain HTTP: the new connections the window opens are proven with "OPTIONS *", which the
// handler answers, and every event is delivered.
TEST(CollectorDoc, PythonHandlerAnswersTheSensorAndItsNewConnections) {
  ORVANE_REQUIRE_ROOT();
  test::SensorRig rig("doc-handler-secret");
  const std::string code = python_code(read_text(ORVANE_COLLECTOR_DOC));
  ASSERT_NE(code.find("def do_OPTIONS("), std::string::npos) << "no do_OPTIONS in the document";
  const std::string script_path = rig.dir().path("collector.py");
  {
    std::ofstream script(script_path);
    script << code << R"(
import sys as _sys
from http.server import ThreadingHTTPServer as _Server


class _Handler(KernelEventHandler):
    protocol_version = "HTTP/1.1"  # kept-alive connections, as a collector keeps them
    secret = _sys.argv[2].encode()

    def do_OPTIONS(self):
        print("options " + self.path, flush=True)
        super().do_OPTIONS()

    def log_message(self, *args):
        pass


_server = _Server(("127.0.0.1", int(_sys.argv[1])), _Handler)
print("listening", flush=True)
_server.serve_forever()
)";
  }
  test::Child collector(
      rig.net().in_sensor({"/usr/bin/python3", script_path, "18089", rig.secret()}), {});
  ASSERT_TRUE(collector.wait_for_stdout("listening", 10000)) << collector.err();
  ASSERT_TRUE(
      rig.start_sensor({.args = {"--ports", "8108", "--max-in-flight", "8", "--in-flight-mode",
                                 "adaptive", "--batch-size", "20", "--flush-interval-ms", "50"},
                        .gate_url = "http://127.0.0.1:18089"}));
  constexpr std::uint64_t kEvents = 150;
  ASSERT_TRUE(rig.send({test::udp(8108, kEvents, 600)}));
  ASSERT_TRUE(rig.wait_until([&] { return rig.totals().sent == kEvents; }, 30s)) << rig.state();
  EXPECT_EQ(rig.error_lines(), 0u) << rig.state();
  collector.pump(100);
  std::istringstream lines(collector.out());
  std::size_t proven = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("options")) continue;
    EXPECT_EQ(line, "options *");
    ++proven;
  }
  EXPECT_GE(proven, 1u) << "no new connection was proven";
}

}  // namespace
}  // namespace orvane
