/*
 * Turns the kernel's list of online CPUs into CPU numbers. online_cpus() reads the file and hands
 * the text to parse_cpu_list(), which splits it at commas and expands the ranges. A parse error
 * carries just the offending entry, and online_cpus() puts the path in front of it.
 */
#include "capture/cpu_list.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "common/decimal.hpp"
#include "common/file.hpp"

namespace orvane::capture {
namespace {

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<int> number(std::string_view s) {
  const auto n = decimal::parse<unsigned>(s);
  // Larger values are refused here, so the cast below cannot turn negative.
  if (!n || n.value > static_cast<unsigned>(std::numeric_limits<int>::max())) return std::nullopt;
  return static_cast<int>(n.value);
}

}  // namespace

Result<std::vector<int>> parse_cpu_list(std::string_view text) {
  text = trim(text);
  std::vector<int> cpus;
  while (true) {
    const std::size_t comma = text.find(',');
    // With no comma left, the count is npos and the entry is the whole rest of the text.
    const std::string_view entry = text.substr(0, comma);
    const std::size_t dash = entry.find('-');
    if (dash == std::string_view::npos) {
      const auto cpu = number(entry);
      if (!cpu) return Error(std::string(entry));
      cpus.push_back(*cpu);
    } else {
      const auto first = number(entry.substr(0, dash));
      const auto last = number(entry.substr(dash + 1));
      // A backward range such as 3-1 is an error, while 2-2 names the one CPU 2. Overlaps are not
      // merged: 0-2,1 gives 0, 1, 2, 1.
      if (!first || !last || *first > *last) return Error(std::string(entry));
      for (int cpu = *first; cpu <= *last; ++cpu) cpus.push_back(cpu);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return cpus;
}

Result<std::vector<int>> online_cpus(const char* path) {
  const auto fail = [&](std::string_view why) {
    return Error(fmt::format("failed to read the online CPU list from {}: {}", path, why));
  };
  const auto text = read_file(path);
  if (!text) return fail(text.error().message());
  auto cpus = parse_cpu_list(*text);
  if (!cpus) return fail(cpus.error().message());
  return cpus;
}

}  // namespace orvane::capture
