/*
 * Turns the sensor's text log into lines, counts and times for the tests. Text that does not match
 * gives an empty result, or -1 for a time, rather than an exception.
 */
#include "support/sensor_log.hpp"

#include <cstdio>
#include <ctime>
#include <regex>
#include <sstream>

namespace orvane::test {

std::vector<std::string> lines_with(std::string_view log, std::string_view needle) {
  std::vector<std::string> found;
  std::istringstream lines{std::string(log)};
  for (std::string line; std::getline(lines, line);) {
    if (line.find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

std::optional<std::uint64_t> field(std::string_view line, std::string_view name) {
  // The leading space demands the whole name, so "sent" skips "unsent=4". `name` enters the
  // pattern unescaped.
  const std::regex number(" " + std::string(name) + "=([0-9]+)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(line.begin(), line.end(), m, number)) return std::nullopt;
  return std::stoull(m[1].str());
}

std::optional<FlushCounts> flush_complete(std::string_view line) {
  static const std::regex summary(R"( INFO flush complete sent=(\d+) blocked=(\d+)$)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(line.begin(), line.end(), m, summary)) return std::nullopt;
  return FlushCounts{std::stoull(m[1].str()), std::stoull(m[2].str())};
}

FlushTotals flush_totals(std::string_view log) {
  FlushTotals totals;
  for (const std::string& line : lines_with(log, " INFO flush complete ")) {
    const auto counts = flush_complete(line);
    // A last line still being written, such as one ending after "sent=3", passes the search above
    // but has no full counts yet.
    if (!counts) continue;
    totals.sent += counts->sent;
    totals.blocked += counts->blocked;
    ++totals.lines;
  }
  return totals;
}

std::int64_t line_time_us(std::string_view line) {
  std::tm tm{};
  long micros = 0;
  const std::string head(line.substr(0, 27));
  if (std::sscanf(head.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6ldZ", &tm.tm_year, &tm.tm_mon,
                  &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros) != 7) {
    return -1;
  }
  // tm counts years from 1900 and months from 0, so 2024-03 becomes 124 and 2. timegm reads the
  // result as UTC: 1970-01-01T00:00:01.000250Z gives 1000250.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<std::int64_t>(timegm(&tm)) * 1'000'000 + micros;
}

}  // namespace orvane::test
