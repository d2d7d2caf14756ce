#include "capture/readers.hpp"

#include <bpf/libbpf.h>
#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "capture/cpu_list.hpp"
#include "capture/kinds.hpp"
#include "logging/log.hpp"

namespace orvane::capture {
namespace {

RecordBuffers make_buffers() {
  RecordBuffers buffers;
  for (auto& b : buffers) b.reserve(1024);
  return buffers;
}

void tally(RingKindTallies& tallies, const ReadCount& count) {
  if (count.copied != 0) tallies.read.fetch_add(count.copied, std::memory_order_relaxed);
  if (count.lost != 0) tallies.lost.fetch_add(count.lost, std::memory_order_relaxed);
}

// Readers handle their errors themselves; only an exception (memory exhausted) ends one, and
// that must not pass unseen.
void report_reader_end(std::exception_ptr ep) {
  if (!ep) return;
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    logging::record(logging::Level::Error, std::string("event reader stopped: ") + e.what());
  } catch (...) {
    logging::record(logging::Level::Error, "event reader stopped");
  }
}

}  // namespace

namespace {

void report_read_error(ReadErrorReport how, const Error& error) {
  switch (how) {
    case ReadErrorReport::warn_event:
      logging::event(logging::Level::Warn, "perf read error: " + describe(error));
      return;
    case ReadErrorReport::error_record:
      logging::record(logging::Level::Error, "read_events error on cpu: " + describe(error));
      return;
  }
}

void log_security_event(const Decoded& decoded) {
  // Formatted on the stack: a security line costs no heap allocation.
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), "[SIVREL_SECURITY_EVENT] src_ip={} event_type={}",
                 decoded.event.src_ip, decoded.event_type);
  logging::event(logging::Level::Info, std::string_view(line.data(), line.size()));
}

}  // namespace

asio::awaitable<void> run_reader(PerfRing ring, EventSender sender,
                                 std::shared_ptr<RingKindTallies> tallies,
                                 const ReaderPolicy& policy) {
  RecordBuffers buffers = make_buffers();
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto read = co_await ring.read(buffers);
    if (!read) {
      report_read_error(policy.read_error, read.error());
      if (policy.pause_after_read_error.count() > 0) {
        pause.expires_after(policy.pause_after_read_error);
        co_await pause.async_wait(asio::use_awaitable);
      }
      continue;
    }
    if (read->ended) co_return;
    tally(*tallies, *read);
    for (std::size_t i = 0; i < read->copied; ++i) {
      auto decoded = policy.decode(buffers[i]);
      if (!decoded) {
        tallies->undecodable.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (policy.log_each_event) log_security_event(*decoded);
      co_await sender.send(decoded->event);  // a refused event (no receiver) is dropped
    }
  }
}

namespace {

// How start-up treats one of the probe's perf arrays.
struct PerfArray {
  const char* name;
  bool required;  // missing: start-up fails instead of going on without it
  // A map of another kind is reported as the loader's error alone, the way SECURITY_EVENTS
  // always was; the others name the array in a context of their own.
  bool bare_kind_error = false;
};

// Opens one ring per online CPU of `array` and starts a reader on each, with the policy of the
// array's kind.
Status start_readers(Probe& probe, const PerfArray& array, const asio::any_io_executor& workers,
                     const EventSender& sender, const std::shared_ptr<RingKindTallies>& tallies,
                     const ReaderPolicy& policy) {
  const bpf_map* map = bpf_object__find_map_by_name(probe.object.get(), array.name);
  if (map == nullptr) {
    if (array.required) return Error(fmt::format("missing {} perf map", array.name));
    return {};
  }
  if (bpf_map__type(map) != BPF_MAP_TYPE_PERF_EVENT_ARRAY) {
    Error wrong(
        fmt::format("map {} is of kind {}, not perf_event_array", array.name, map_kind(map)));
    if (array.bare_kind_error) return wrong;
    return std::move(wrong).context(
        fmt::format("cannot use {} as an asynchronous perf event array", array.name));
  }
  auto cpus = online_cpus();
  if (!cpus) return std::move(cpus).error();
  for (const int cpu : *cpus) {
    auto ring = PerfRing::open(bpf_map__fd(map), cpu, workers);
    if (!ring) return std::move(ring).error();
    probe.readers.push_back(ring->ender());
    asio::co_spawn(workers, run_reader(std::move(*ring), sender, tallies, policy),
                   &report_reader_end);
  }
  return {};
}

// Starts the readers of every perf array the probe has. Each IPv6 array follows its IPv4
// counterpart, so that, as with IPv4 alone, every security reader runs before the first packet
// ring is opened, and a probe without EVENTS fails once the security readers run.
}  // namespace

Status start_all_readers(Probe& probe, const ReaderSetup& setup) {
  const asio::any_io_executor& workers = setup.workers;
  const EventSender& sender = setup.sender;
  const std::shared_ptr<RingTallies>& tallies = setup.tallies;
  // Aliases into `tallies`: every reader keeps the whole record alive. IPv6 records count with
  // their IPv4 kind.
  const std::shared_ptr<RingKindTallies> security(tallies, &tallies->security);
  const std::shared_ptr<RingKindTallies> packet(tallies, &tallies->packet);
  const PerfArray security4{.name = "SECURITY_EVENTS", .required = false, .bare_kind_error = true};
  const PerfArray security6{.name = "SECURITY_EVENTS6", .required = false};
  const PerfArray packet4{.name = "EVENTS", .required = true};
  const PerfArray packet6{.name = "EVENTS6", .required = false};
  if (Status s = start_readers(probe, security4, workers, sender, security, kSecurityReader); !s) {
    return s;
  }
  if (Status s = start_readers(probe, security6, workers, sender, security, kSecurity6Reader); !s) {
    return s;
  }
  if (Status s = start_readers(probe, packet4, workers, sender, packet, kPacketReader); !s) {
    return s;
  }
  return start_readers(probe, packet6, workers, sender, packet, kPacket6Reader);
}

}  // namespace orvane::capture
