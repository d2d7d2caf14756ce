// Forwarding costs: encode+sign per event, and flush throughput against orvane-devgate on
// loopback. Run bench/flush_vs_wrk.sh to set the flush figure against wrk's single-connection
// limit on the same collector.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>

#include "forward/forwarder.hpp"
#include "support/process.hpp"

namespace {

using orvane::capture::EbpfEvent;
namespace forward = orvane::forward;

constexpr const char* kSecret = "bench-secret";

// A typical packet event: eight members, as the readers produce them.
EbpfEvent packet_event(std::uint64_t ts) {
  EbpfEvent e;
  e.ts = ts;
  e.src_ip = "198.18.0.7";
  e.dst_port = 8332;
  e.proto = "tcp";
  e.tcp_flags = 2;
  e.pkt_size = 60;
  e.ttl = 64;
  e.iface = "eth0";
  return e;
}

void BM_EncodeSign(benchmark::State& state) {
  auto key = forward::SigningKey::new_(kSecret);
  if (!key) {
    state.SkipWithError("signing key set-up failed");
    return;
  }
  EbpfEvent event = packet_event(1734181509123456789ull);
  if (state.range(0) == 11) {
    event.pid = 4242;
    event.comm = "nginx: worker";
    event.namespace_ = "host";
  }
  std::string body;
  char signature[forward::kSignatureLength];
  for (auto _ : state) {
    if (!forward::encode_event_body(event, body)) state.SkipWithError("encode failed");
    forward::sign_body(*key, body, signature);
    benchmark::DoNotOptimize(signature);
    ++event.ts;
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(state.range(0)) + " members");
}
BENCHMARK(BM_EncodeSign)->Arg(8)->Arg(11);

// The collector to send to: ORVANE_BENCH_GATE_URL when set (so a script can measure the same
// collector with wrk), otherwise a devgate started here for the run.
std::string gate_url() {
  if (const char* url = std::getenv("ORVANE_BENCH_GATE_URL")) return url;
  static std::unique_ptr<orvane::test::Child> gate;
  static std::string url;
  if (!gate) {
    gate = std::make_unique<orvane::test::Child>(
        std::vector<std::string>{std::string(ORVANE_BUILD_DIR) + "/orvane-devgate", "--listen",
                                 "127.0.0.1:0", "--quiet"},
        orvane::test::Env{{"ORVANE_HMAC_SECRET", kSecret}});
    std::smatch m;
    if (!gate->wait_for_stdout("\n", 10000) ||
        !std::regex_search(gate->out(), m, std::regex(R"(listening on (\S+))"))) {
      return {};
    }
    url = m[1];
  }
  return url;
}

void BM_Flush(benchmark::State& state) {
  const std::string url = gate_url();
  if (url.empty()) {
    state.SkipWithError("orvane-devgate did not start");
    return;
  }
  auto forwarder = forward::Forwarder::new_(url, kSecret);
  if (!forwarder) {
    state.SkipWithError("Forwarder::new_ failed");
    return;
  }
  const auto batch = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t ts = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::uint64_t i = 0; i < batch; ++i) forwarder->buffer.push_back(packet_event(++ts));
    state.ResumeTiming();
    if (!forwarder->flush()) state.SkipWithError("flush failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch));
}
BENCHMARK(BM_Flush)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // --print-request: the body and signature of one packet event, for wrk to send the same bytes.
  if (argc > 1 && std::strcmp(argv[1], "--print-request") == 0) {
    auto key = forward::SigningKey::new_(kSecret);
    std::string body;
    char signature[forward::kSignatureLength];
    if (!key || !forward::encode_event_body(packet_event(1734181509123456789ull), body)) return 1;
    forward::sign_body(*key, body, signature);
    std::printf("%s\n%.*s\n", body.c_str(), static_cast<int>(sizeof signature), signature);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
