#include "capture/readers.hpp"

#include <bpf/libbpf.h>
#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "capture/bpf_ring.hpp"
#include "capture/cpu_list.hpp"
#include "capture/probe_maps.hpp"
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

template <typename Ring>
asio::awaitable<void> run_reader(Ring ring, EventSender sender,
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

template asio::awaitable<void> run_reader(PerfRing, EventSender, std::shared_ptr<RingKindTallies>,
                                          const ReaderPolicy&);
template asio::awaitable<void> run_reader(BpfRing, EventSender, std::shared_ptr<RingKindTallies>,
                                          const ReaderPolicy&);

namespace {

// How start-up reads one of the probe's record rings.
struct RecordRing {
  MapId map;
  // A map of another kind is reported as the loader's error alone, the way SECURITY_EVENTS
  // always was; the others name the array in a context of their own.
  bool bare_kind_error;
  const ReaderPolicy* policy;
  bool security;  // counts with the security records; otherwise with the packet records
};

// Every security ring before the first packet ring, each IPv6 ring after its IPv4 counterpart:
// as with IPv4 alone, and a probe without EVENTS fails once the security readers run.
constexpr RecordRing kRecordRings[] = {
    {MapId::security_events, true, &kSecurityReader, true},
    {MapId::security_events6, false, &kSecurity6Reader, true},
    {MapId::events, false, &kPacketReader, false},
    {MapId::events6, false, &kPacket6Reader, false},
};

// The readers' tallies of `ring`'s kind; an alias into `tallies`: every reader keeps the whole
// record alive. IPv6 records count with their IPv4 kind.
std::shared_ptr<RingKindTallies> kind_tallies(const std::shared_ptr<RingTallies>& tallies,
                                              const RecordRing& ring) {
  return {tallies, ring.security ? &tallies->security : &tallies->packet};
}

// Starts one reader on `ring`, which the probe can end.
template <typename Ring>
RingWait::Ender start_reader(Probe& probe, Ring ring, const ReaderSetup& setup,
                             const RecordRing& kind) {
  RingWait::Ender ender = ring.ender();
  probe.readers.push_back(ender);
  asio::co_spawn(
      setup.workers,
      run_reader(std::move(ring), setup.sender, kind_tallies(setup.tallies, kind), *kind.policy),
      &report_reader_end);
  return ender;
}

// Starts the readers of `ring`: one for a ring buffer, one per online CPU for a perf event array.
Status start_readers(Probe& probe, const RecordRing& ring, const ReaderSetup& setup) {
  const ProbeMap& row = probe_map(ring.map);
  const bpf_map* map = find_map(probe.object.get(), row.id);
  if (map == nullptr) {
    if (row.need == Need::always) return Error(fmt::format("missing {} perf map", row.name));
    return {};
  }
  if (bpf_map__type(map) == BPF_MAP_TYPE_RINGBUF) {
    auto opened = BpfRing::open(bpf_map__fd(map), setup.workers);
    if (!opened) return std::move(opened).error().context(fmt::format("cannot read {}", row.name));
    start_reader(probe, std::move(*opened), setup, ring);
    return {};
  }
  if (std::string why = shape_mismatch(map, row); !why.empty()) {
    Error wrong(std::move(why));
    if (ring.bare_kind_error) return wrong;
    return std::move(wrong).context(
        fmt::format("cannot use {} as an asynchronous perf event array", row.name));
  }
  auto cpus = online_cpus();
  if (!cpus) return std::move(cpus).error();
  for (const int cpu : *cpus) {
    auto opened = PerfRing::open(bpf_map__fd(map), cpu, setup.workers);
    if (!opened) return std::move(opened).error();
    start_reader(probe, std::move(*opened), setup, ring);
  }
  return {};
}

// A ring of the run before that the new probe replaced: read to the end, then let go. Nothing
// writes there any more.
Status drain_old_ring(Probe& probe, const NamedFd& old, const ReaderSetup& setup) {
  for (const RecordRing& ring : kRecordRings) {
    if (old.name != map_name(ring.map)) continue;
    auto opened = BpfRing::open(old.fd.get(), setup.workers);
    if (!opened) {
      return std::move(opened).error().context(
          fmt::format("cannot read the {} handed back", map_name(ring.map)));
    }
    start_reader(probe, std::move(*opened), setup, ring)(RingEnd::drain);
  }
  return {};
}

}  // namespace

Status start_all_readers(Probe& probe, const ReaderSetup& setup) {
  // The rings of the run before first: their records are the oldest.
  for (const NamedFd& old : probe.old_rings) {
    if (Status s = drain_old_ring(probe, old, setup); !s) return s;
  }
  probe.old_rings.clear();  // the readers hold descriptors of their own
  for (const RecordRing& ring : kRecordRings) {
    if (Status s = start_readers(probe, ring, setup); !s) return s;
  }
  return {};
}

}  // namespace orvane::capture
