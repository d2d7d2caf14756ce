// Prints the probe's emitted and dropped record counts (summed over CPUs) for the XDP program
// on IFACE inside network namespace NS: "packet_emitted packet_dropped security_emitted
// security_dropped".
#include <cstdio>

#include "support/probe_counters.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: probe_counters NS IFACE\n");
    return 2;
  }
  std::string error;
  const auto counts = orvane::test::probe_counters(argv[1], argv[2], error);
  if (!counts) {
    std::fprintf(stderr, "probe_counters: %s\n", error.c_str());
    return 1;
  }
  std::printf("%llu %llu %llu %llu\n", static_cast<unsigned long long>((*counts)[0]),
              static_cast<unsigned long long>((*counts)[1]),
              static_cast<unsigned long long>((*counts)[2]),
              static_cast<unsigned long long>((*counts)[3]));
  return 0;
}
