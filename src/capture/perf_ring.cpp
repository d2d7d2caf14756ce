#include "capture/perf_ring.hpp"

#include <bpf/libbpf.h>
#include <linux/perf_event.h>

#include <asio/bind_allocator.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "capture/handles.hpp"
#include "common/handler_room.hpp"

namespace orvane::capture {

struct PerfRing::Inner {
  explicit Inner(const asio::any_io_executor& executor) : wait(executor) {}
  ~Inner() {
    // The descriptor belongs to the perf buffer, which closes it.
    if (wait.is_open()) wait.release();
  }

  PerfBufferPtr pb;
  asio::posix::stream_descriptor wait;
  // The ring's readiness waits start on one worker thread and may finish on another, where
  // asio's per-thread cache would not get the memory back: they use this room instead. One wait
  // is pending at a time, plus a cancelled one on its way out.
  using WaitRoom = HandlerRoom<256>;
  std::shared_ptr<WaitRoom> room = std::make_shared<WaitRoom>(2);
  std::mutex arming;  // held while a wait is armed and the ring looked at again (read())
  std::atomic<bool> ending{false};
  const perf_event_mmap_page* header = nullptr;
  // State of the read in progress, filled by the record callback.
  RecordBuffers* target = nullptr;
  ReadCount count;

  static bpf_perf_event_ret on_record(void* ctx, int /*cpu*/, perf_event_header* event) {
    auto* self = static_cast<Inner*>(ctx);
    if (event->type == PERF_RECORD_SAMPLE) {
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

  bool ring_has_data() const {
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
  int cpus[1] = {cpu};
  LIBBPF_OPTS(perf_buffer_raw_opts, opts, .cpu_cnt = 1, .cpus = cpus, .map_keys = cpus);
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
    // Read before looking at the ring: once told to end, one more look finds all there is.
    const bool ending = self.ending.load(std::memory_order_acquire);
    self.target = &buffers;
    self.count = {};
    const int rc = perf_buffer__consume_buffer(self.pb.get(), 0);
    if (rc == LIBBPF_PERF_EVENT_ERROR) {
      co_return Error::with_cause("perf buffer read failed", "no memory to copy a record");
    }
    if (rc < 0) co_return Error::with_cause("perf buffer read failed", system_error_text(-rc));
    if (self.count.copied > 0 || self.count.lost > 0) co_return self.count;
    if (ending) co_return ReadCount{.ended = true};

    // The descriptor reports readable once per wake-up, so arm the wait first and then look
    // at the ring again: a record that landed before the wait was armed would wake nobody.
    // The wait may complete and resume this reader on another worker thread while the
    // initiation is still looking. The initiation object goes away with that resumption, so
    // after arming it touches only its own stack and the ring, and it holds `arming` until it
    // is done with the descriptor; the resumed reader takes `arming` before going on.
    asio::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await asio::async_initiate<decltype(token), void(asio::error_code)>(
        [inner = &self](auto handler) {
          Inner& ring = *inner;
          std::lock_guard lock(ring.arming);
          ring.wait.async_wait(asio::posix::stream_descriptor::wait_read,
                               asio::bind_allocator(RoomAllocator<void, Inner::WaitRoom>(ring.room),
                                                    std::move(handler)));
          if (ring.ring_has_data() || ring.ending.load(std::memory_order_acquire)) {
            ring.wait.cancel();
          }
        },
        token);
    { std::lock_guard lock(self.arming); }
    if (ec && ec != asio::error::operation_aborted) {
      co_return Error::with_cause("waiting on the perf buffer failed", ec.message());
    }
  }
}

PerfRing::Ender PerfRing::ender() const {
  Ender ender;
  ender.inner_ = inner_;
  return ender;
}

void PerfRing::Ender::operator()() const {
  const auto inner = inner_.lock();
  if (!inner) return;
  // Under `arming`: a wait is either armed already, and cancelled here, or not yet, and its
  // initiation sees the flag.
  std::lock_guard lock(inner->arming);
  inner->ending.store(true, std::memory_order_release);
  if (inner->wait.is_open()) inner->wait.cancel();
}

}  // namespace orvane::capture
