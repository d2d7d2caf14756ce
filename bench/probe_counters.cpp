// Prints the probe's counters (summed over CPUs) for the XDP program on IFACE inside network
// namespace NS, every slot of COUNTERS in order: "packet_emitted packet_dropped security_emitted
// security_dropped packet_suppressed security_suppressed banned_dropped packet_over_total
// security_over_total". With --hold it finds
// the map at once and prints the counts only once a line (or the end) comes on standard input,
// holding the map open meanwhile: the counts can be read after the program has left the
// interface and the sensor has ended. With --watch SLOT it prints "ready", then polls the map
// every 100 us (for at most 60 s) and prints the wall-clock time, in microseconds since the
// epoch, at which it first saw SLOT grow.
//
//   probe_counters NS IFACE [--hold | --watch SLOT]
#include <time.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "support/probe_counters.hpp"

namespace {

std::uint64_t wall_us() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

int watch(const orvane::test::HeldCounters& held, std::size_t slot) {
  const auto first = held.read();
  if (!first || slot >= first->size()) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto now = held.read();
    if (now && (*now)[slot] > (*first)[slot]) {
      std::printf("%llu\n", static_cast<unsigned long long>(wall_us()));
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const bool hold = argc == 4 && std::string(argv[3]) == "--hold";
  const bool watching = argc == 5 && std::string(argv[3]) == "--watch";
  if (argc != 3 && !hold && !watching) {
    std::fprintf(stderr, "usage: probe_counters NS IFACE [--hold | --watch SLOT]\n");
    return 2;
  }
  std::string error;
  const auto held = orvane::test::HeldCounters::open(argv[1], argv[2], error);
  if (watching && held) return watch(*held, std::stoul(argv[4]));
  if (hold && held) {
    std::printf("held\n");
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
  }
  const auto counts = held ? held->read() : std::nullopt;
  if (!counts) {
    std::fprintf(stderr, "probe_counters: %s\n", error.empty() ? "unreadable" : error.c_str());
    return 1;
  }
  for (std::size_t i = 0; i < counts->size(); ++i) {
    std::printf("%s%llu", i == 0 ? "" : " ", static_cast<unsigned long long>((*counts)[i]));
  }
  std::printf("\n");
  return 0;
}
