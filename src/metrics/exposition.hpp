#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "capture/tallies.hpp"
#include "forward/stats.hpp"

// The sensor's metrics in the Prometheus text format (version 0.0.4), read from the counters
// the running parts keep anyway: nothing is counted for the endpoint's sake.
namespace orvane::metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Where the values come from; read at every scrape, from the server's thread. Everything named
// here must outlive the server.
struct Sources {
  const capture::RingTallies& capture;
  const forward::ForwardStats& forward;
  std::function<std::size_t()> channel_events;
  std::function<std::uint64_t()> log_lines_dropped;
  // The probe's own tallies; nothing (or no function) when it keeps none. When there, they are
  // what was emitted and what the kernel refused.
  std::function<std::optional<capture::ProbeCounts>()> probe_counts;
  // Events a stop gave up at its deadline.
  std::function<std::uint64_t()> events_abandoned;
  // Messages to the service manager given up because its socket had no room.
  std::function<std::uint64_t()> notify_dropped;
  // The interface watched and how many destination ports are watched on it (0: none, so no
  // packet event can come).
  std::string iface{};
  std::size_t monitored_ports = 0;
  // The limit per source, the total budget: when on, what each held back is shown (from the
  // probe's tallies).
  bool source_limit = false;
  bool total_budget = false;
  // The probe's tallies of the safeguards; nothing (or no function) when it keeps none.
  std::function<std::optional<capture::ProbeLimitCounts>()> limit_counts = {};
  // What the bans did; null when bans are off. With it, the bans in force (nothing when they
  // cannot be read) and the packets of banned sources dropped are shown too.
  const capture::BanTallies* bans = nullptr;
  std::function<std::optional<std::uint64_t>()> bans_active = {};
  // Whether the probe is on the watched interface now (the interface may have gone), and how
  // often it was attached again to an interface of that name that came back.
  std::function<bool()> capture_attached = {};
  std::function<std::uint64_t()> capture_reattached = {};
};

// The usual process metrics of Prometheus clients.
struct ProcessStats {
  double cpu_seconds = 0;
  std::uint64_t resident_bytes = 0;
  std::uint64_t virtual_bytes = 0;
  std::uint64_t open_fds = 0;
  std::uint64_t max_fds = 0;
  double start_time_seconds = 0;  // since the epoch
};

// This process's figures from /proc/self; nothing when /proc cannot be read.
std::optional<ProcessStats> read_process_stats();

// Appends the whole exposition; the process metrics only when given.
void write_exposition(std::string& out, const Sources& sources,
                      const std::optional<ProcessStats>& process);

}  // namespace orvane::metrics
