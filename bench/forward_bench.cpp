// Forwarding costs: encode+sign per event against OpenSSL's bare HMAC-SHA256 of the same bytes,
// flush throughput against orvane-devgate on loopback (one request at a time, or a window of
// several in flight), and heap allocations per flushed event. bench/run_bench.py sets the flush
// figures against wrk's and curl's on the same collector.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "alloc_count.hpp"
#include "forward/forwarder.hpp"
#include "support/process.hpp"

namespace {

using orvane::event::EbpfEvent;
namespace forward = orvane::forward;

constexpr const char* kSecret = "bench-secret";

// The context the forwarders run on: this (the main) thread's, as in the sensor.
asio::io_context& io() {
  static asio::io_context context(1);
  return context;
}

// Runs one flush to its end (with one request in flight at most, the batch's last answer).
bool flush_now(forward::Forwarder& forwarder) {
  std::optional<bool> ok;
  asio::co_spawn(io(), forwarder.flush(),
                 [&](std::exception_ptr ep, orvane::Status s) { ok = !ep && s.ok(); });
  io().restart();
  while (!ok && io().run_one() > 0) {
  }
  return ok.value_or(false);
}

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
  // Once before counting: the reused body buffer grows to its size on first use.
  if (!forward::encode_event_body(event, body)) state.SkipWithError("encode failed");
  const auto before = orvane::bench::alloc_counts();
  for (auto _ : state) {
    if (!forward::encode_event_body(event, body)) state.SkipWithError("encode failed");
    forward::sign_body(*key, body, signature);
    benchmark::DoNotOptimize(signature);
    ++event.ts;
  }
  const auto after = orvane::bench::alloc_counts();
  state.counters["allocs_per_event"] = static_cast<double>(after.main_own - before.main_own) /
                                       static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(std::to_string(state.range(0)) + " members");
}
BENCHMARK(BM_EncodeSign)->Arg(8)->Arg(11);

// The limit of encode+sign: OpenSSL alone, HMAC-SHA256 of the same body bytes. Its fastest form
// keeps one keyed MAC context and only re-initialises it per message.
void BM_BareHmac(benchmark::State& state) {
  std::string body;
  if (!forward::encode_event_body(packet_event(1734181509123456789ull), body)) {
    state.SkipWithError("encode failed");
    return;
  }
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end()};
  if (ctx == nullptr || EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(kSecret),
                                     std::strlen(kSecret), params) != 1) {
    state.SkipWithError("HMAC set-up failed");
  } else {
    unsigned char digest[32];
    for (auto _ : state) {
      std::size_t length = 0;
      EVP_MAC_init(ctx, nullptr, 0, nullptr);
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(body.data()), body.size());
      EVP_MAC_final(ctx, digest, &length, sizeof digest);
      benchmark::DoNotOptimize(digest);
    }
    state.SetItemsProcessed(state.iterations());
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
}
BENCHMARK(BM_BareHmac);

// OpenSSL's one-call HMAC(), which sets the key up anew for every message: what a simple
// implementation would do.
void BM_OneShotHmac(benchmark::State& state) {
  std::string body;
  if (!forward::encode_event_body(packet_event(1734181509123456789ull), body)) {
    state.SkipWithError("encode failed");
    return;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    unsigned int length = 0;
    HMAC(EVP_sha256(), kSecret, static_cast<int>(std::strlen(kSecret)),
         reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest, &length);
    benchmark::DoNotOptimize(digest);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OneShotHmac);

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
  auto forwarder = forward::Forwarder::new_(io().get_executor(), url, kSecret);
  if (!forwarder) {
    state.SkipWithError("Forwarder::new_ failed");
    return;
  }
  const auto batch = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t ts = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (std::uint64_t i = 0; i < batch; ++i) forwarder->add(packet_event(++ts));
    state.ResumeTiming();
    if (!flush_now(*forwarder)) state.SkipWithError("flush failed");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(batch));
}
BENCHMARK(BM_Flush)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// Flushes batches of the sensor's default size to `url` for about `seconds`, with up to `window`
// requests in flight, then prints one JSON line: events/s, and heap allocations per event on this
// (the flushing) thread, ours and libcurl's apart, counted after a warm-up. The time counted is
// the time spent in flush (where the loop waits while the window is full) and, at the end, the
// wait for the last requests.
int flush_rate(const std::string& url, double seconds, std::size_t window) {
  constexpr std::uint64_t kBatch = 10;
  auto forwarder = forward::Forwarder::new_(io().get_executor(), url, kSecret, window);
  if (!forwarder) return 1;
  using Clock = std::chrono::steady_clock;
  std::uint64_t events = 0;
  Clock::duration busy{};
  orvane::bench::AllocCounts before, after;
  // One coroutine for the whole run, as the batching loop awaits every flush in its own.
  auto run = [&]() -> asio::awaitable<bool> {
    std::uint64_t ts = 0;
    for (int i = 0; i < 20; ++i) {  // warm-up: connections, buffers
      for (std::uint64_t j = 0; j < kBatch; ++j) forwarder->add(packet_event(++ts));
      if (!co_await forwarder->flush()) co_return false;
    }
    co_await forwarder->idle();
    before = orvane::bench::alloc_counts();
    const auto stop = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(seconds));
    while (Clock::now() < stop) {
      // Events are built outside the timed part, as the batching loop hands them over ready.
      for (std::uint64_t j = 0; j < kBatch; ++j) forwarder->add(packet_event(++ts));
      const auto start = Clock::now();
      if (!co_await forwarder->flush()) co_return false;
      busy += Clock::now() - start;
      events += kBatch;
    }
    const auto start = Clock::now();
    co_await forwarder->idle();
    busy += Clock::now() - start;
    after = orvane::bench::alloc_counts();
    co_return true;
  };
  std::optional<bool> ok;
  asio::co_spawn(io(), run(), [&](std::exception_ptr ep, bool done) { ok = !ep && done; });
  io().run();
  if (!ok.value_or(false)) return 1;
  const double n = static_cast<double>(events);
  std::printf(
      "{\"events\": %llu, \"events_per_s\": %.1f, \"own_allocs_per_event\": %.4f, "
      "\"curl_allocs_per_event\": %.4f, \"delivered\": %llu}\n",
      static_cast<unsigned long long>(events), n / std::chrono::duration<double>(busy).count(),
      static_cast<double>(after.main_own - before.main_own) / n,
      static_cast<double>(after.main_curl - before.main_curl) / n,
      static_cast<unsigned long long>(
          forwarder->stats()
              .requests[static_cast<std::size_t>(forward::RequestOutcome::Sent)]
              .load()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // --flush-rate URL SECONDS [MAX_IN_FLIGHT]: flush throughput and allocations against a
  // running collector (one request at a time unless MAX_IN_FLIGHT says otherwise).
  if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "--flush-rate") == 0) {
    const long window = argc == 5 ? std::atol(argv[4]) : 1;
    if (window < 1) return 2;
    return flush_rate(argv[2], std::atof(argv[3]), static_cast<std::size_t>(window));
  }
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
