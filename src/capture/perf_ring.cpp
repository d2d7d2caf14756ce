/*
 * Reads one CPU's perf ring through libbpf without blocking a thread: a read first consumes what
 * is pending and suspends only when that pass yields nothing. libbpf hands the records to a static
 * callback, which copies them into the caller's buffers and counts them in state the read sets up
 * beforehand. That state holds a single target and count, so only one read may run on a ring at a
 * time.
 */
#include "capture/perf_ring.hpp"

#include <bpf/libbpf.h>
#include <linux/perf_event.h>

#include <cerrno>
#include <cstring>

#include "capture/handles.hpp"

namespace orvane::capture {

struct PerfRing::Inner {
  explicit Inner(const asio::any_io_executor& executor) : wait(executor) {}

  PerfBufferPtr pb;
  // Declared after `pb`: it lets go of the perf buffer's descriptor before the buffer closes it.
  RingWait wait;
  const perf_event_mmap_page* header = nullptr;
  // State of the read in progress, filled by the record callback.
  RecordBuffers* target = nullptr;
  ReadCount count;

  static bpf_perf_event_ret on_record(void* ctx, int /*cpu*/, perf_event_header* event) {
    auto* self = static_cast<Inner*>(ctx);
    if (event->type == PERF_RECORD_SAMPLE) {
      // With PERF_SAMPLE_RAW as the only sample type, the size and the bytes follow the header
      // directly; another sample_type flag could shift them.
      struct Sample {
        perf_event_header header;
        std::uint32_t size;
        std::uint8_t data[];
      };
      const auto* sample = reinterpret_cast<const Sample*>(event);
      auto& buffer = (*self->target)[self->count.copied];
      try {
        buffer.assign(sample->data, sample->data + sample->size);
      } catch (const std::bad_alloc&) {
        // No exception may cross libbpf's C frames; the read fails instead.
        return LIBBPF_PERF_EVENT_ERROR;
      }
      ++self->count.copied;
      // Leave the rest in the ring once every buffer is full.
      return self->count.copied == kRecordsPerRead ? LIBBPF_PERF_EVENT_DONE
                                                   : LIBBPF_PERF_EVENT_CONT;
    }
    if (event->type == PERF_RECORD_LOST) {
      struct Lost {
        perf_event_header header;
        std::uint64_t id;
        std::uint64_t lost;
      };
      self->count.lost += reinterpret_cast<const Lost*>(event)->lost;
    }
    return LIBBPF_PERF_EVENT_CONT;
  }

  static bool has_data(const void* ctx) {
    const perf_event_mmap_page* header = static_cast<const Inner*>(ctx)->header;
    // The kernel moves data_head as it writes, and the acquire load makes the records before it
    // visible. data_tail needs no atomic load, as it is advanced on the reading side.
    const std::uint64_t head = __atomic_load_n(&header->data_head, __ATOMIC_ACQUIRE);
    return head != header->data_tail;
  }
};

PerfRing::PerfRing(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
PerfRing::PerfRing(PerfRing&&) noexcept = default;
PerfRing& PerfRing::operator=(PerfRing&&) noexcept = default;
PerfRing::~PerfRing() = default;

Result<PerfRing> PerfRing::open(int map_fd, int cpu, const asio::any_io_executor& executor) {
  auto inner = std::make_shared<Inner>(executor);
  perf_event_attr attr{};
  attr.type = PERF_TYPE_SOFTWARE;
  attr.config = PERF_COUNT_SW_BPF_OUTPUT;
  attr.size = sizeof attr;
  attr.sample_type = PERF_SAMPLE_RAW;
  attr.sample_period = 1;
  attr.wakeup_events = 1;
  // One array serves as both CPU list and map keys, which puts the ring of CPU 3, say, at index 3.
  int cpus[1] = {cpu};
  LIBBPF_OPTS(perf_buffer_raw_opts, opts, .cpu_cnt = 1, .cpus = cpus, .map_keys = cpus);
  // The raw pointer to Inner stays valid when the PerfRing moves, since only the shared_ptr to it
  // changes hands.
  inner->pb.reset(perf_buffer__new_raw(map_fd, 2, &attr, &Inner::on_record, inner.get(), &opts));
  if (!inner->pb) {
    const int err = errno;
    return Error::with_cause("failed to open the perf buffer of CPU " + std::to_string(cpu),
                             system_error_text(err));
  }
  void* base = nullptr;
  std::size_t size = 0;
  if (const int err = perf_buffer__buffer(inner->pb.get(), 0, &base, &size); err < 0) {
    return Error::with_cause("failed to map the perf buffer of CPU " + std::to_string(cpu),
                             system_error_text(-err));
  }
  inner->header = static_cast<const perf_event_mmap_page*>(base);
  asio::error_code ec;
  inner->wait.assign(perf_buffer__buffer_fd(inner->pb.get(), 0), ec);
  if (ec) {
    return Error::with_cause(
        "failed to register the perf buffer of CPU " + std::to_string(cpu) + " with the runtime",
        ec.message());
  }
  return PerfRing(std::move(inner));
}

asio::awaitable<Result<ReadCount>> PerfRing::read(RecordBuffers& buffers) {
  Inner& self = *inner_;
  for (;;) {
    // Sampled before consuming: if a drain was already requested and the pass below still finds
    // nothing, the ring is empty and can end.
    const RingEnd end = self.wait.end();
    if (end == RingEnd::now) co_return ReadCount{.ended = true};
    self.target = &buffers;
    self.count = {};
    // Consuming comes before waiting: with 13 records pending, one read returns 10 and the next
    // takes the other 3 without needing a wake-up.
    const int rc = perf_buffer__consume_buffer(self.pb.get(), 0);
    // Tested first, because this code is negative too and would otherwise be reported as an errno.
    if (rc == LIBBPF_PERF_EVENT_ERROR) {
      co_return Error::with_cause("perf buffer read failed", "no memory to copy a record");
    }
    if (rc < 0) co_return Error::with_cause("perf buffer read failed", system_error_text(-rc));
    // Losses alone also complete the read, with `copied` at 0, so they are counted without waiting
    // for a record.
    if (self.count.copied > 0 || self.count.lost > 0) co_return self.count;
    if (end == RingEnd::drain) co_return ReadCount{.ended = true};
    if (const auto ec = co_await self.wait.wait(&Inner::has_data, &self); ec) {
      co_return Error::with_cause("waiting on the perf buffer failed", ec.message());
    }
  }
}

RingWait::Ender PerfRing::ender() const {
  // Shares the ring's ownership: an end request in progress keeps the whole ring alive.
  return RingWait::ender(std::shared_ptr<RingWait>(inner_, &inner_->wait));
}

}  // namespace orvane::capture
