// CPU cost of turning one raw perf record into an event, as a reader does for every record.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "capture/decode.hpp"

namespace {

using orvane::capture::decode_packet_record;
using orvane::capture::decode_security_record;

// A 21-byte packet record padded to 28 bytes, as the kernel delivers it. The widest address
// (255.255.255.255) is the costliest to render.
constexpr std::array<std::uint8_t, 28> kPacket = {
    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x90, 0x1F,
    0x06, 0x12, 0x00, 0x04, 0x00, 0x00, 57,   0,    0,    0,    0,    0,    0,    0};

// A 24-byte security record padded to 28 bytes.
constexpr std::array<std::uint8_t, 28> kSecurity = {
    0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33,
    0x22, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0,    0,    0,    0};

void BM_DecodePacketRecord(benchmark::State& state) {
  for (auto _ : state) {
    auto event = decode_packet_record(kPacket);
    benchmark::DoNotOptimize(event);
  }
}
BENCHMARK(BM_DecodePacketRecord);

void BM_DecodeSecurityRecord(benchmark::State& state) {
  for (auto _ : state) {
    auto event = decode_security_record(kSecurity);
    benchmark::DoNotOptimize(event);
  }
}
BENCHMARK(BM_DecodeSecurityRecord);

// A record too short to decode: the error path a reader takes for a truncated sample.
void BM_DecodeShortPacketRecord(benchmark::State& state) {
  const std::span<const std::uint8_t> short_record(kPacket.data(), 19);
  for (auto _ : state) {
    auto event = decode_packet_record(short_record);
    benchmark::DoNotOptimize(event);
  }
}
BENCHMARK(BM_DecodeShortPacketRecord);

}  // namespace
