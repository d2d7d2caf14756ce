#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Readers of the sensor's log as a test sees it (NO_COLOR=1).
namespace orvane::test {

// Lines of `log` that contain `needle`.
std::vector<std::string> lines_with(std::string_view log, std::string_view needle);

// The number after " name=" in a log line; nothing when the line has none.
std::optional<std::uint64_t> field(std::string_view line, std::string_view name);

// The counts of one "flush complete" line, with or without its timestamp; nothing for any other
// line.
struct FlushCounts {
  std::uint64_t sent = 0;
  std::uint64_t blocked = 0;
};
std::optional<FlushCounts> flush_complete(std::string_view line);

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
