/*
 * Logs how many records the probe held back, by source and for the total budget, from the kernel's
 * buckets and counters. report() tells what was added since the last telling, while
 * report_first(), run again and again by a timer, names sources that have not been named yet. Both
 * work on the same memory of told figures, so that one does not repeat the other's. Nothing here
 * locks that memory, so the two must not run at the same time.
 */
#include "capture/suppression.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "capture/map_walk.hpp"
#include "logging/log.hpp"
#include "orvane_records.h"

namespace orvane::capture {
namespace {

// Sources are copied and compared as raw bytes, so a change in the struct's size has to stop the
// build rather than cut keys short.
static_assert(sizeof(orvane_source) == std::tuple_size_v<std::array<std::uint8_t, 20>>);

// Sources remembered as said once; past this many the memory starts again.
constexpr std::size_t kNamedLimit = 1 << 16;

struct Limited {
  orvane_source source;
  std::uint64_t suppressed;
};

void say(const orvane_source& source, std::uint64_t suppressed, const SourcePrefixes& prefixes) {
  IpAddress base{.version = static_cast<std::uint8_t>(source.version), .bytes = {}};
  std::memcpy(base.bytes.data(), source.addr, sizeof source.addr);
  // The bucket's key carries no prefix length, so it comes from the configured prefixes for that
  // IP version.
  const IpPrefix network{.base = base, .length = prefixes.length_for(base.version)};
  logging::event(logging::Level::Warn, "records suppressed for a source",
                 {{"ip", logging::Display{network_text(network)}}, {"suppressed", suppressed}});
}

}  // namespace

std::size_t SuppressionReport::KeyHash::operator()(const Key& k) const {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

SuppressionReport::SuppressionReport(UniqueFd buckets, SourcePrefixes prefixes,
                                     std::shared_ptr<const CounterMap> counters)
    : map_(std::move(buckets)), prefixes_(prefixes), counters_(std::move(counters)) {}

std::size_t SuppressionReport::report() {
  std::unordered_map<Key, std::uint64_t, KeyHash> now;
  std::vector<Limited> limited;
  for_each_element<orvane_source, orvane_bucket>(
      map_.get(), [&](const orvane_source& key, const orvane_bucket& bucket) {
        if (bucket.suppressed == 0) return;  // nothing held back: nothing to remember
        Key raw;
        std::memcpy(raw.data(), &key, raw.size());
        // A key met twice in one walk counts once, with the value seen first.
        if (!now.emplace(raw, bucket.suppressed).second) return;
        // With 100 told before, a count of 130 yields 30, while a count of 20 yields the full 20.
        const auto before = seen_.find(raw);
        // A count below the last one is a new bucket for the same source.
        const std::uint64_t since = before != seen_.end() && before->second <= bucket.suppressed
                                        ? bucket.suppressed - before->second
                                        : bucket.suppressed;
        if (since != 0) limited.push_back({key, since});
      });
  // Replacing the whole memory drops sources whose buckets have gone, so it grows no larger than
  // the last walk. report_first() may add to it until the next report.
  seen_ = std::move(now);

  // The largest counts come first, so they get the lines of their own; ties are settled by address
  // bytes to keep the order repeatable.
  std::sort(limited.begin(), limited.end(), [](const Limited& a, const Limited& b) {
    if (a.suppressed != b.suppressed) return a.suppressed > b.suppressed;
    return std::memcmp(&a.source, &b.source, sizeof a.source) < 0;
  });
  // After this, a source named earlier can count as new again in report_first(); the told counts
  // in `seen_` are not affected.
  if (named_.size() >= kNamedLimit) named_.clear();
  std::uint64_t rest = 0;
  for (std::size_t i = 0; i < limited.size(); ++i) {
    Key raw;
    std::memcpy(raw.data(), &limited[i].source, raw.size());
    named_.insert(raw);  // a source left to the summary line is not news later either
    if (i >= kLinesPerReport) {
      rest += limited[i].suppressed;
      continue;
    }
    say(limited[i].source, limited[i].suppressed, prefixes_);
  }
  if (limited.size() > kLinesPerReport) {
    logging::event(logging::Level::Warn,
                   fmt::format("and {} more sources", limited.size() - kLinesPerReport),
                   {{"suppressed", rest}});
  }

  // When the counters cannot be read, the told totals stay as they are, and the next successful
  // read covers the gap.
  if (const auto counts = counters_ ? counters_->read_limits() : std::nullopt) {
    const std::uint64_t packet = counts->packet_over_total - total_packet_;
    const std::uint64_t security = counts->security_over_total - total_security_;
    if (packet != 0 || security != 0) {
      logging::event(logging::Level::Warn, "records held back by the total budget",
                     {{"packet", packet}, {"security", security}});
      total_packet_ = counts->packet_over_total;
      total_security_ = counts->security_over_total;
    }
  }
  // This counts all sources with news, including those folded into the summary line.
  return limited.size();
}

// The first figure is what the per-source limit held back, the second what the total budget did,
// each summed over packet and security records.
std::optional<std::array<std::uint64_t, 2>> SuppressionReport::held_counts() const {
  const auto counts = counters_ ? counters_->read_limits() : std::nullopt;
  if (!counts) return std::nullopt;
  return std::array<std::uint64_t, 2>{counts->packet_suppressed + counts->security_suppressed,
                                      counts->packet_over_total + counts->security_over_total};
}

std::size_t SuppressionReport::report_first() {
  // The counters are read before the buckets: a record held back during the walk then leaves them
  // above `looked_`, and the next look walks again.
  const auto held = held_counts();
  // Nothing held back since the last look: no bucket can hold news.
  if (held && *held == looked_) return 0;
  std::size_t lines = 0;
  // Without readable counters the walk is made each time, as nothing can show that it is needless.
  if (!held || (*held)[0] != looked_[0]) {
    if (named_.size() >= kNamedLimit) named_.clear();
    for_each_element<orvane_source, orvane_bucket>(
        map_.get(), [&](const orvane_source& key, const orvane_bucket& bucket) {
          // Sources past the line limit are skipped before they enter `named_`, so they are still
          // news at the next look.
          if (bucket.suppressed == 0 || lines >= kLinesPerReport) return;
          Key raw;
          std::memcpy(raw.data(), &key, raw.size());
          if (!named_.insert(raw).second) return;
          say(key, bucket.suppressed, prefixes_);
          // The next report counts from here.
          seen_[raw] = bucket.suppressed;
          ++lines;
        });
  }
  // The total budget's first hold is said at once; later ones with the reports.
  const bool total_said = total_packet_ != 0 || total_security_ != 0;
  if (held && (*held)[1] != 0 && !total_said) {
    // The totals remembered are those of this second read, the same ones the line shows, so
    // report() goes on from the figures logged.
    if (const auto counts = counters_->read_limits()) {
      logging::event(
          logging::Level::Warn, "records held back by the total budget",
          {{"packet", counts->packet_over_total}, {"security", counts->security_over_total}});
      total_packet_ = counts->packet_over_total;
      total_security_ = counts->security_over_total;
      ++lines;
    }
  }
  // Sources left for lack of lines are looked for again at the next look.
  if (held && lines < kLinesPerReport) looked_ = *held;
  return lines;
}

void SuppressionReport::start(const asio::any_io_executor& executor) {
  timer_ = std::make_unique<asio::steady_timer>(executor);
  arm();
}

void SuppressionReport::stop() {
  if (timer_) timer_->cancel();
}

// Each wait fires once, and its handler looks and then arms the next, so looks do not overlap one
// another. start() must have made the timer.
void SuppressionReport::arm() {
  timer_->expires_after(kFirstWithin);
  // The handler holds only a weak pointer, so a pending wait does not keep the report alive. A
  // cancelled wait arrives with an error and ends the chain.
  timer_->async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    const auto self = weak.lock();
    if (!self || ec) return;
    self->report_first();
    self->arm();
  });
}

}  // namespace orvane::capture
