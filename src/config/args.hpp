#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/ip_prefix.hpp"

namespace orvane::config {

// How capture outlives a stop of the sensor: not at all (the stop detaches the probe and drains
// its rings), through the service manager's file descriptor store, or pinned in a bpffs
// directory. Either way the next start takes the probe's link and maps over.
enum class HandOver { off, fdstore, pins };

// The sensor's settings, built once at start-up. The defaults here are the only ones: the help
// shows them and parsing keeps them for what is not given.
struct Args {
  std::string iface = "eth0";
  std::string gate_url;
  std::string hmac_secret;
  std::size_t batch_size = 10;
  std::uint64_t flush_interval_ms = 500;
  std::string ports = "8108,8332,3000,28332,28333,28334,28335";
  // Requests to the collector in flight at once; 1 sends one after another, in order.
  std::size_t max_in_flight = 1;
  // The window sizes itself to the collector, up to max_in_flight.
  bool adaptive_in_flight = false;
  // Events held through an outage of the collector; 0 holds none.
  std::size_t outage_hold = 0;
  // How long a stop may spend delivering what is pending.
  std::uint64_t stop_timeout_ms = 10000;
  // The probe object: ORVANE_EBPF_OBJ, or the default location.
  std::string probe_path;
  // ADDR:PORT of the metrics endpoint; none serves no metrics.
  std::optional<std::string> metrics_listen;
  // PEM files for TLS to the collector: the authorities trusted in place of the system's, and a
  // client certificate with its key (both or neither). None: the system's store, no client
  // certificate.
  std::optional<std::string> gate_ca_file;
  std::optional<std::string> gate_client_cert;
  std::optional<std::string> gate_client_key;
  // Records a second each source may make, after a burst of source_burst; 0: no limit.
  std::uint64_t source_rate = 0;
  std::uint64_t source_burst = 20;
  // The leading bits of an address that name its source, for the limit and the bans.
  unsigned source_prefix_v4 = 32;
  unsigned source_prefix_v6 = 64;
  // Records a second of each kind all sources together may make, after a burst of total_burst;
  // 0: no such budget.
  std::uint64_t total_rate = 0;
  std::uint64_t total_burst = 1000;
  // A "block" verdict bans its source in the kernel for ban_seconds, unless never_ban (or the
  // addresses no ban may cover) holds it; at most ban_table_size bans are in force at once.
  bool enforce_block = false;
  std::uint64_t ban_seconds = 600;
  std::uint32_t ban_table_size = 4096;
  std::vector<IpPrefix> never_ban;
  HandOver hand_over = HandOver::off;
  std::string pin_dir;  // with HandOver::pins: the bpffs directory, an absolute path
  // The size of each of the probe's ring buffers, in KiB (a power of 2); 0: as the object says.
  std::uint64_t ring_kib = 0;
  // Set: release what a run with `--hand-over PATH` pinned in this directory, and run nothing.
  std::optional<std::string> release_pins;
};

// Where the probe object is read from when ORVANE_EBPF_OBJ does not say.
inline constexpr std::string_view kDefaultProbePath = "/opt/orvane-ebpf.o";

// The process ends with this instead of running: help or the version (status 0, text for
// standard output) or a usage error (status 2, text for standard error).
struct ParseExit {
  int status;
  std::string out;
  std::string err;
};

// Looks an environment variable up; nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The environment of this process.
std::optional<std::string> process_env(std::string_view name);

// Parses the command line (argv[0] is the program's path) with environment fallbacks.
std::variant<Args, ParseExit> parse_args(std::span<const std::string_view> argv,
                                         const EnvLookup& env);

// The comma-separated ports text as a list; bad pieces are dropped silently.
std::vector<std::uint16_t> parse_ports(std::string_view text);

// Overwrites the secret's bytes, and the password of the collector URL's, in the process's own
// argument vector, so that other users cannot read them through /proc/PID/cmdline or ps. Call
// after parse_args has copied them.
void scrub_secret(int argc, char** argv);

}  // namespace orvane::config
