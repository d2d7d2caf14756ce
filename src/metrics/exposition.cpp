/*
 * Turns the sensor's running tallies into one page of metrics in the text exposition format,
 * appended to a string the caller owns. write_exposition sets the order of the page and calls one
 * writer per group; each metric name gets its HELP and TYPE lines once, directly before its
 * samples. The sensor's numbers come from Sources, either as atomics loaded one at a time or
 * through callbacks that may be unset. The process figures are a separate step: read_process_stats
 * gathers them from /proc, and its result is passed in. Nothing is kept here between two pages, so
 * a rising counter rises because its source does.
 */
#include "metrics/exposition.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <iterator>
#include <limits>
#include <sstream>
#include <string_view>

#include "common/decimal.hpp"
#include "common/file.hpp"
#include "common/version.hpp"

namespace orvane::metrics {
namespace {

// The format wants both lines ahead of the first sample of a name, and once per name, so a family
// with several label values calls this a single time.
void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// The value goes through fmt's default form: integers print as digits and a bool would print as a
// word, so flags must be turned into 1 or 0 by the caller.
template <typename V>
void sample(std::string& out, std::string_view name, V value) {
  fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
}

// Doubled braces are fmt's way to print one: name "x", label "kind", label_value "packet" and
// value 5 give x{kind="packet"} 5. The label value is written as it comes, so text that may hold
// quotes, backslashes or line feeds has to pass through the label_value function first.
template <typename V>
void labelled(std::string& out, std::string_view name, std::string_view label,
              std::string_view label_value, V value) {
  fmt::format_to(std::back_inserter(out), "{}{{{}=\"{}\"}} {}\n", name, label, label_value, value);
}

// A label value as the text format wants it: backslash, double quote and line feed escaped.
std::string label_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Backslash and quote get a backslash in front and are then appended themselves below.
    if (c == '\\' || c == '"') out += '\\';
    // A raw line feed would end the sample in the middle, so it is replaced by the two characters
    // \n, and the continue keeps the original from being added too.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Relaxed is enough because each tally stands alone. Two loads may fall on either side of an
// update, so figures on one page need not add up exactly.
std::uint64_t load(const std::atomic<std::uint64_t>& a) {
  return a.load(std::memory_order_relaxed);
}

void write_capture(std::string& out, const capture::RingTallies& t,
                   const std::optional<capture::ProbeCounts>& probe) {
  // Without the probe's counts this family is left out altogether; a 0 would read as a probe that
  // emitted nothing.
  if (probe) {
    header(out, "orvane_records_emitted_total", "counter",
           "Records the probe handed to the kernel rings, by kind of ring.");
    labelled(out, "orvane_records_emitted_total", "kind", "packet", probe->packet.emitted);
    labelled(out, "orvane_records_emitted_total", "kind", "security", probe->security.emitted);
  }
  header(out, "orvane_records_read_total", "counter",
         "Records taken from the kernel rings, by kind of ring.");
  labelled(out, "orvane_records_read_total", "kind", "packet", load(t.packet.read));
  labelled(out, "orvane_records_read_total", "kind", "security", load(t.security.read));
  header(out, "orvane_records_lost_total", "counter",
         "Records the kernel rings had no room for, by kind of ring.");
  // The probe's tallies when it keeps them: the kernel's own notices miss the last losses.
  labelled(out, "orvane_records_lost_total", "kind", "packet",
           probe ? probe->packet.refused : load(t.packet.lost));
  // Same choice as for the packet ring: with refused at 7 and the reader's lost at 5, the page
  // shows 7.
  labelled(out, "orvane_records_lost_total", "kind", "security",
           probe ? probe->security.refused : load(t.security.lost));
  header(out, "orvane_records_undecodable_total", "counter",
         "Records taken from the kernel rings that made no event, by kind of ring.");
  labelled(out, "orvane_records_undecodable_total", "kind", "packet", load(t.packet.undecodable));
  labelled(out, "orvane_records_undecodable_total", "kind", "security",
           load(t.security.undecodable));
}

// Only for the safeguards that are on: without them the exposition stays as it was.
void write_safeguards(std::string& out, const Sources& sources) {
  if (!sources.source_limit && !sources.total_budget && sources.bans == nullptr) return;
  // An unset callback and one that returns nothing end alike: the rows below are still written,
  // from value-initialised counts, so a failed read does not make the series disappear.
  const auto counted = sources.limit_counts ? sources.limit_counts() : std::nullopt;
  const capture::ProbeLimitCounts limits = counted ? *counted : capture::ProbeLimitCounts{};
  // Both limits share one family, so the header is written once if either is on, and then only the
  // rows of those that are.
  if (sources.source_limit || sources.total_budget) {
    constexpr std::string_view kName = "orvane_records_suppressed_total";
    header(out, kName, "counter",
           "Records the probe held back, by kind and by the limit that held them: their source's "
           "(source) or that of all sources together (total).");
    // labelled writes a single label; these rows carry two.
    const auto row = [&](std::string_view kind, std::string_view limit, std::uint64_t value) {
      fmt::format_to(std::back_inserter(out), "{}{{kind=\"{}\",limit=\"{}\"}} {}\n", kName, kind,
                     limit, value);
    };
    if (sources.source_limit) {
      row("packet", "source", limits.packet_suppressed);
      row("security", "source", limits.security_suppressed);
    }
    if (sources.total_budget) {
      row("packet", "total", limits.packet_over_total);
      row("security", "total", limits.security_over_total);
    }
  }
  if (const capture::BanTallies* bans = sources.bans) {
    header(out, "orvane_bans_total", "counter",
           "Sources banned in the kernel after a \"block\" verdict.");
    sample(out, "orvane_bans_total", load(bans->made));
    header(out, "orvane_bans_refused_total", "counter",
           "\"block\" verdicts not put into the kernel, by why.");
    // The index is cast straight to the enum, so the refusal reasons must be numbered from 0 to
    // kBanRefusals - 1 without gaps.
    for (std::size_t i = 0; i < capture::kBanRefusals; ++i) {
      const auto why = static_cast<capture::BanRefusal>(i);
      labelled(out, "orvane_bans_refused_total", "reason", capture::ban_refusal_label(why),
               bans->refusals(why));
    }
    // The header is inside the condition as well: when the number of bans cannot be had, the gauge
    // is absent, since 0 would claim that none is in force.
    if (const auto active = sources.bans_active ? sources.bans_active() : std::nullopt) {
      header(out, "orvane_bans_active", "gauge", "Bans in force in the kernel now.");
      sample(out, "orvane_bans_active", *active);
    }
    header(out, "orvane_banned_packets_dropped_total", "counter",
           "Packets of banned sources the probe dropped before they made a record.");
    // This comes from the limit counts read at the top, which is why they are fetched even when
    // bans are the only safeguard on.
    sample(out, "orvane_banned_packets_dropped_total", limits.banned_dropped);
  }
}

void write_forward(std::string& out, const forward::ForwardStats& s) {
  header(out, "orvane_requests_total", "counter", "Requests to the collector, by outcome.");
  // Each outcome's numeric value is also its slot in s.requests, so the enum and the array must
  // keep the same order.
  for (std::size_t i = 0; i < forward::kRequestOutcomes; ++i) {
    labelled(out, "orvane_requests_total", "outcome",
             forward::outcome_label(static_cast<forward::RequestOutcome>(i)), load(s.requests[i]));
  }
  // Not an outcome of the event: it waits in the hold and ends later under one of the above.
  labelled(out, "orvane_requests_total", "outcome", "held", load(s.requests_held));
  header(out, "orvane_requests_in_flight", "gauge", "Requests to the collector not yet ended.");
  sample(out, "orvane_requests_in_flight", load(s.in_flight));
  header(out, "orvane_requests_window", "gauge",
         "Requests to the collector allowed in flight at once right now.");
  sample(out, "orvane_requests_window", load(s.window));
  header(out, "orvane_events_held", "gauge",
         "Events held in memory while the collector cannot be reached.");
  sample(out, "orvane_events_held", load(s.held));
  header(out, "orvane_events_hold_dropped_total", "counter",
         "Events dropped while the collector could not be reached because the hold was full.");
  sample(out, "orvane_events_hold_dropped_total", load(s.hold_dropped));

  constexpr std::string_view kName = "orvane_request_duration_seconds";
  header(out, kName, "histogram", "Time from the start of a request to the collector to its end.");
  // The slots are read one by one while requests may end; the total is summed from the same
  // reads, so the buckets always rise and +Inf always equals the count.
  std::uint64_t cumulative = 0;
  // A slot counts only its own range, while a bucket on the page counts everything up to its
  // bound, hence the running sum. Slots 2, 3 and 1 with two bounds come out as 2, 5 and, for +Inf,
  // 6.
  for (std::size_t i = 0; i < forward::ForwardStats::kBucketBounds.size(); ++i) {
    cumulative += load(s.duration_buckets[i]);
    fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"{}\"}} {}\n", kName,
                   forward::ForwardStats::kBucketBounds[i], cumulative);
  }
  // The last slot holds what lies above the highest bound, so duration_buckets must have exactly
  // one slot more than kBucketBounds.
  cumulative += load(s.duration_buckets.back());
  fmt::format_to(std::back_inserter(out), "{}_bucket{{le=\"+Inf\"}} {}\n", kName, cumulative);
  // Kept in nanoseconds and shown in seconds: 2500000000 becomes 2.5. It is loaded apart from the
  // slots, so a request ending in between may be in one and not in the other.
  fmt::format_to(std::back_inserter(out), "{}_sum {}\n", kName,
                 static_cast<double>(load(s.duration_sum_ns)) / 1e9);
  fmt::format_to(std::back_inserter(out), "{}_count {}\n", kName, cumulative);
}

// These names carry no orvane_ prefix because they are the customary ones for process metrics,
// which common dashboards look for.
void write_process(std::string& out, const ProcessStats& p) {
  header(out, "process_cpu_seconds_total", "counter",
         "Total user and system CPU time spent in seconds.");
  sample(out, "process_cpu_seconds_total", p.cpu_seconds);
  header(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  sample(out, "process_resident_memory_bytes", p.resident_bytes);
  header(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  sample(out, "process_virtual_memory_bytes", p.virtual_bytes);
  header(out, "process_open_fds", "gauge", "Number of open file descriptors.");
  sample(out, "process_open_fds", p.open_fds);
  header(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
  sample(out, "process_max_fds", p.max_fds);
  header(out, "process_start_time_seconds", "gauge",
         "Start time of the process since unix epoch in seconds.");
  sample(out, "process_start_time_seconds", p.start_time_seconds);
}

// Seconds since the epoch at which the machine booted, from /proc/stat.
std::optional<std::uint64_t> boot_time() {
  auto text = read_file("/proc/stat");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  // Reads the first word of each line as the key and stops at btime.
  for (std::string key; in >> key;) {
    if (key == "btime") {
      std::string value;
      in >> value;
      const auto seconds = decimal::parse<std::uint64_t>(value);
      if (!seconds) return std::nullopt;
      return seconds.value;
    }
    // Drops the rest of the line, whatever its length, so that the next word read is again the
    // start of a line.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

std::uint64_t count_open_fds() {
  DIR* dir = opendir("/proc/self/fd");
  // A failure, for instance when no descriptor is left to open the directory with, is reported as
  // 0.
  if (dir == nullptr) return 0;
  std::uint64_t n = 0;
  while (const dirent* entry = readdir(dir)) {
    // Skips the entries "." and "..", which are not descriptors.
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  // With 0, 1 and 2 open, opendir takes a fourth, the listing shows four, and 3 is returned.
  return n - 1;  // not the descriptor that lists them
}

}  // namespace

// All or nothing: if either file cannot be read or a needed field does not parse, there is no
// result, and write_exposition then leaves the process metrics out.
std::optional<ProcessStats> read_process_stats() {
  auto stat = read_file("/proc/self/stat");
  const auto boot = boot_time();
  if (!stat || !boot) return std::nullopt;
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // For "42 (a) b) S 1" the search from the end finds the parenthesis after b, so reading starts
  // at S; the first one would have cut the name in two.
  std::istringstream in(stat->substr(close + 1));
  // Fields 3 to 24 of proc(5); 14 and 15 are utime and stime, 22 starttime, 23 vsize, 24 rss.
  std::array<std::string, 22> fields;
  // Field number n of proc(5) lands at index n - 3: utime, field 14, is fields[11], and rss, field
  // 24, is fields[21].
  for (auto& f : fields) {
    if (!(in >> f)) return std::nullopt;
  }
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const auto utime = decimal::parse<std::uint64_t>(fields[11]);
  const auto stime = decimal::parse<std::uint64_t>(fields[12]);
  const auto start = decimal::parse<std::uint64_t>(fields[19]);
  const auto vsize = decimal::parse<std::uint64_t>(fields[20]);
  const auto rss = decimal::parse<std::uint64_t>(fields[21]);
  if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;
  ProcessStats p;
  // Both times are in clock ticks: 250 user and 50 system ticks at 100 per second make 3 seconds.
  p.cpu_seconds = static_cast<double>(utime.value + stime.value) / ticks;
  // The start time is counted in ticks since boot, so the boot time is added to place it on the
  // epoch's scale.
  p.start_time_seconds = static_cast<double>(*boot) + static_cast<double>(start.value) / ticks;
  p.virtual_bytes = vsize.value;
  // The kernel gives rss in pages but vsize in bytes: 3 pages of 4096 are 12288 bytes.
  p.resident_bytes = rss.value * page;
  p.open_fds = count_open_fds();
  rlimit limit{};
  // The soft limit, which is the one the kernel enforces when a descriptor is opened.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) p.max_fds = limit.rlim_cur;
  return p;
}

// Appends without clearing, so the caller hands in an empty string or one whose content should
// come first. An unset callback in Sources is never called; the plain counters and gauges written
// here show 0 in its place.
void write_exposition(std::string& out, const Sources& sources,
                      const std::optional<ProcessStats>& process) {
  header(out, "orvane_build_info", "gauge", "The sensor's version; the value is always 1.");
  labelled(out, "orvane_build_info", "version", version(), 1);
  header(out, "orvane_sensor_info", "gauge",
         "The interface the sensor watches and its version; the value is always 1.");
  // Written out by hand for its two labels; the interface name comes from outside this code and is
  // therefore escaped.
  fmt::format_to(std::back_inserter(out), "orvane_sensor_info{{iface=\"{}\",version=\"{}\"}} 1\n",
                 label_value(sources.iface), label_value(version()));
  header(out, "orvane_monitored_ports", "gauge",
         "Destination ports watched; 0 means no packet event can come.");
  sample(out, "orvane_monitored_ports", sources.monitored_ports);
  header(out, "orvane_capture_attached", "gauge",
         "1 while the probe is attached to the watched interface, 0 while that interface is gone.");
  sample(out, "orvane_capture_attached",
         sources.capture_attached && sources.capture_attached() ? 1 : 0);
  header(out, "orvane_capture_reattached_total", "counter",
         "Times the probe was attached again to an interface of the watched name that came back.");
  sample(out, "orvane_capture_reattached_total",
         sources.capture_reattached ? sources.capture_reattached() : 0);
  // An unset callback and one without a result both reach write_capture as no counts, which makes
  // it fall back to the readers' own loss tallies.
  write_capture(out, sources.capture, sources.probe_counts ? sources.probe_counts() : std::nullopt);
  write_safeguards(out, sources);
  write_forward(out, sources.forward);
  header(out, "orvane_events_abandoned_total", "counter",
         "Events still undelivered when a stop reached its deadline.");
  sample(out, "orvane_events_abandoned_total",
         sources.events_abandoned ? sources.events_abandoned() : 0);
  header(out, "orvane_channel_events", "gauge",
         "Events waiting between the readers and the batching loop.");
  sample(out, "orvane_channel_events", sources.channel_events ? sources.channel_events() : 0);
  header(out, "orvane_notify_dropped_total", "counter",
         "Messages to the service manager dropped because its socket had no room.");
  sample(out, "orvane_notify_dropped_total", sources.notify_dropped ? sources.notify_dropped() : 0);
  header(out, "orvane_log_lines_dropped_total", "counter",
         "Log lines dropped because standard output could not take them in time.");
  sample(out, "orvane_log_lines_dropped_total",
         sources.log_lines_dropped ? sources.log_lines_dropped() : 0);
  if (process) write_process(out, *process);
}

}  // namespace orvane::metrics
