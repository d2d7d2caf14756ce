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

FlushTotals flush_totals(std::string_view log) {
  static const std::regex summary(R"( INFO flush complete sent=(\d+) blocked=(\d+)$)");
  FlushTotals totals;
  for (const std::string& line : lines_with(log, " INFO flush complete ")) {
    std::smatch m;
    if (!std::regex_search(line, m, summary)) continue;
    totals.sent += std::stoull(m[1].str());
    totals.blocked += std::stoull(m[2].str());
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
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<std::int64_t>(timegm(&tm)) * 1'000'000 + micros;
}

}  // namespace orvane::test
