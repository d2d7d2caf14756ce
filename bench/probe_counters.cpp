// Prints the probe's emitted and dropped record counts (summed over CPUs) for the XDP program
// on IFACE inside network namespace NS: "packet_emitted packet_dropped security_emitted
// security_dropped". With --hold it finds the map at once and prints the counts only once a
// line (or the end) comes on standard input, holding the map open meanwhile: the counts can be
// read after the program has left the interface and the sensor has ended.
//
//   probe_counters NS IFACE [--hold]
#include <cstdio>
#include <iostream>
#include <string>

#include "support/probe_counters.hpp"

int main(int argc, char** argv) {
  const bool hold = argc == 4 && std::string(argv[3]) == "--hold";
  if (argc != 3 && !hold) {
    std::fprintf(stderr, "usage: probe_counters NS IFACE [--hold]\n");
    return 2;
  }
  std::string error;
  const auto held = orvane::test::HeldCounters::open(argv[1], argv[2], error);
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
  std::printf("%llu %llu %llu %llu\n", static_cast<unsigned long long>((*counts)[0]),
              static_cast<unsigned long long>((*counts)[1]),
              static_cast<unsigned long long>((*counts)[2]),
              static_cast<unsigned long long>((*counts)[3]));
  return 0;
}
