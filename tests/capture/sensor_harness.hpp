#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "orvane_records.h"

// Helpers shared by the tests that run the real sensor, its probe and orvane-devgate in network
// namespaces.
namespace orvane::test {

// The JSON bodies that devgate accepted (its --record file), in arrival order.
std::vector<nlohmann::json> recorded_events(const std::string& record_path);

// The probe's own per-CPU tallies (enum orvane_counter), summed over CPUs, read from the program
// attached to the sensor's veth inside namespace `ns`.
std::array<std::uint64_t, ORVANE_COUNTER_SLOTS> probe_counters(const std::string& ns);

// Lines of `log` that contain `needle`.
std::vector<std::string> lines_with(std::string_view log, std::string_view needle);

// The sums of the "flush complete" lines of `log`.
struct FlushTotals {
  std::uint64_t sent = 0;
  std::uint64_t blocked = 0;
  std::size_t lines = 0;
};
FlushTotals flush_totals(std::string_view log);

// The UTC time of a log line (without colour), in microseconds since the epoch; -1 when the line
// does not start with a timestamp.
std::int64_t line_time_us(std::string_view line);

}  // namespace orvane::test
