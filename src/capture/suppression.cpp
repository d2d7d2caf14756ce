#include "capture/suppression.hpp"

#include <bpf/bpf.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "capture/decode.hpp"
#include "logging/log.hpp"
#include "orvane_records.h"

namespace orvane::capture {
namespace {

static_assert(sizeof(orvane_source) == std::tuple_size_v<std::array<std::uint8_t, 20>>);

// A map that keeps changing under the walk (an LRU under a flood of new sources) could restart
// it without end: at most this many steps per report.
constexpr std::size_t kMaxSteps = 1 << 17;

struct Limited {
  orvane_source source;
  std::uint64_t suppressed;
};

}  // namespace

std::size_t SuppressionReport::KeyHash::operator()(const Key& k) const {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

std::size_t SuppressionReport::report() {
  std::unordered_map<Key, std::uint64_t, KeyHash> now;
  std::vector<Limited> limited;
  orvane_source key{};
  orvane_source next{};
  const void* previous = nullptr;
  for (std::size_t step = 0; step < kMaxSteps; ++step) {
    if (bpf_map_get_next_key(map_.get(), previous, &next) != 0) break;
    key = next;
    previous = &key;
    orvane_bucket bucket{};
    if (bpf_map_lookup_elem(map_.get(), &key, &bucket) != 0) continue;  // evicted meanwhile
    Key raw;
    std::memcpy(raw.data(), &key, raw.size());
    if (bucket.suppressed == 0) continue;  // nothing held back: nothing to remember
    if (!now.emplace(raw, bucket.suppressed).second) continue;  // met again after a restart
    const auto before = seen_.find(raw);
    // A count below the last one is a new bucket for the same source.
    const std::uint64_t since = before != seen_.end() && before->second <= bucket.suppressed
                                    ? bucket.suppressed - before->second
                                    : bucket.suppressed;
    if (since != 0) limited.push_back({key, since});
  }
  seen_ = std::move(now);

  std::sort(limited.begin(), limited.end(), [](const Limited& a, const Limited& b) {
    if (a.suppressed != b.suppressed) return a.suppressed > b.suppressed;
    return std::memcmp(&a.source, &b.source, sizeof a.source) < 0;
  });
  std::uint64_t rest = 0;
  for (std::size_t i = 0; i < limited.size(); ++i) {
    if (i >= kLinesPerReport) {
      rest += limited[i].suppressed;
      continue;
    }
    const std::string ip = source_text(limited[i].source.version, limited[i].source.addr);
    logging::event(logging::Level::Warn, "records suppressed for a source",
                   {{"ip", logging::Display{ip}}, {"suppressed", limited[i].suppressed}});
  }
  if (limited.size() > kLinesPerReport) {
    logging::event(logging::Level::Warn,
                   fmt::format("and {} more sources", limited.size() - kLinesPerReport),
                   {{"suppressed", rest}});
  }
  return limited.size();
}

}  // namespace orvane::capture
