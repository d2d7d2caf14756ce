#include "capture/bpf_ring.hpp"

#include <bpf/bpf.h>
#include <fcntl.h>
#include <linux/bpf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include "common/unique_fd.hpp"

namespace orvane::capture {
namespace {

// One mapping of the ring's memory, unmapped when it goes.
class Mapping {
 public:
  Mapping() = default;
  Mapping(int fd, std::size_t size, int prot, std::size_t offset) : size_(size) {
    void* p = ::mmap(nullptr, size, prot, MAP_SHARED, fd, static_cast<off_t>(offset));
    if (p != MAP_FAILED) base_ = static_cast<std::uint8_t*>(p);
  }
  Mapping(Mapping&& other) noexcept
      : base_(std::exchange(other.base_, nullptr)), size_(other.size_) {}
  Mapping& operator=(Mapping&& other) noexcept {
    std::swap(base_, other.base_);
    std::swap(size_, other.size_);
    return *this;
  }
  ~Mapping() {
    if (base_ != nullptr) ::munmap(base_, size_);
  }
  std::uint8_t* get() const { return base_; }

 private:
  std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
};

// The kernel's layout: a consumer page the reader writes, then a producer page and the data
// pages, mapped twice in a row so that a record that wraps around the end reads as one piece.
struct RingView {
  Mapping consumer;
  Mapping producer;  // the producer page, then the data twice
  const std::uint8_t* data = nullptr;
  std::uint64_t mask = 0;

  std::uint64_t* consumer_pos() const { return reinterpret_cast<std::uint64_t*>(consumer.get()); }
  std::uint64_t producer_pos() const {
    return __atomic_load_n(reinterpret_cast<const std::uint64_t*>(producer.get()),
                           __ATOMIC_ACQUIRE);
  }
  const std::uint8_t* at(std::uint64_t pos) const { return data + (pos & mask); }
  // The header of the record at `pos`: its length, and whether it is still being written or
  // was thrown away.
  std::uint32_t header(std::uint64_t pos) const {
    return __atomic_load_n(reinterpret_cast<const std::uint32_t*>(at(pos)), __ATOMIC_ACQUIRE);
  }
  static std::uint64_t next(std::uint64_t pos, std::uint32_t header) {
    const std::uint32_t length = header & ~(BPF_RINGBUF_BUSY_BIT | BPF_RINGBUF_DISCARD_BIT);
    return pos + ((std::uint64_t{length} + BPF_RINGBUF_HDR_SZ + 7) & ~std::uint64_t{7});
  }
};

Result<RingView> map_ring(int fd, bool writable) {
  bpf_map_info info{};
  std::uint32_t length = sizeof info;
  if (bpf_obj_get_info_by_fd(fd, &info, &length) != 0) {
    return Error::with_cause("cannot look at the ring buffer", system_error_text(errno));
  }
  if (info.type != BPF_MAP_TYPE_RINGBUF) {
    return Error::with_cause("cannot map the ring buffer", "the map is not a ring buffer");
  }
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  RingView view;
  view.mask = info.max_entries - 1;
  view.consumer = Mapping(fd, page, PROT_READ | (writable ? PROT_WRITE : 0), 0);
  view.producer = Mapping(fd, page + 2 * std::size_t{info.max_entries}, PROT_READ, page);
  if (view.consumer.get() == nullptr || view.producer.get() == nullptr) {
    return Error::with_cause("cannot map the ring buffer", system_error_text(errno));
  }
  view.data = view.producer.get() + page;
  return view;
}

}  // namespace

struct BpfRing::Inner {
  Inner(UniqueFd map_fd, RingView ring, const asio::any_io_executor& executor)
      : map(std::move(map_fd)), view(std::move(ring)), wait(executor) {}

  UniqueFd map;
  RingView view;
  // Declared after `map`: it lets go of the descriptor before `map` closes it.
  RingWait wait;

  // A committed record waits at the reader's position.
  static bool has_data(const void* ctx) {
    const RingView& v = static_cast<const Inner*>(ctx)->view;
    const std::uint64_t at = __atomic_load_n(v.consumer_pos(), __ATOMIC_RELAXED);
    return at < v.producer_pos() && (v.header(at) & BPF_RINGBUF_BUSY_BIT) == 0;
  }

  // Copies up to ten committed records, each leaving the ring once it is copied.
  Result<std::size_t> take(RecordBuffers& buffers) {
    std::uint64_t at = __atomic_load_n(view.consumer_pos(), __ATOMIC_RELAXED);
    const std::uint64_t end = view.producer_pos();
    std::size_t copied = 0;
    while (at < end && copied < kRecordsPerRead) {
      const std::uint32_t header = view.header(at);
      if (header & BPF_RINGBUF_BUSY_BIT) break;  // written after this look: the next read
      if ((header & BPF_RINGBUF_DISCARD_BIT) == 0) {
        const std::uint8_t* record = view.at(at) + BPF_RINGBUF_HDR_SZ;
        const std::uint32_t length = header & ~BPF_RINGBUF_BUSY_BIT;
        try {
          buffers[copied].assign(record, record + length);
        } catch (const std::bad_alloc&) {
          return Error::with_cause("ring buffer read failed", "no memory to copy a record");
        }
        ++copied;
      }
      at = RingView::next(at, header);
      __atomic_store_n(view.consumer_pos(), at, __ATOMIC_RELEASE);
    }
    return copied;
  }
};

BpfRing::BpfRing(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
BpfRing::BpfRing(BpfRing&&) noexcept = default;
BpfRing& BpfRing::operator=(BpfRing&&) noexcept = default;
BpfRing::~BpfRing() = default;

Result<BpfRing> BpfRing::open(int map_fd, const asio::any_io_executor& executor) {
  UniqueFd own(fcntl(map_fd, F_DUPFD_CLOEXEC, 0));
  if (!own) return Error::with_cause("cannot keep the ring buffer open", system_error_text(errno));
  auto view = map_ring(own.get(), true);
  if (!view) return std::move(view).error();
  auto inner = std::make_shared<Inner>(std::move(own), std::move(*view), executor);
  asio::error_code ec;
  inner->wait.assign(inner->map.get(), ec);
  if (ec) {
    return Error::with_cause("failed to register the ring buffer with the runtime", ec.message());
  }
  return BpfRing(std::move(inner));
}

asio::awaitable<Result<ReadCount>> BpfRing::read(RecordBuffers& buffers) {
  Inner& self = *inner_;
  for (;;) {
    const RingEnd end = self.wait.end();
    if (end == RingEnd::now) co_return ReadCount{.ended = true};
    auto copied = self.take(buffers);
    if (!copied) co_return std::move(copied).error();
    if (*copied > 0) co_return ReadCount{.copied = *copied};
    if (end == RingEnd::drain) co_return ReadCount{.ended = true};
    if (const auto ec = co_await self.wait.wait(&Inner::has_data, &self); ec) {
      co_return Error::with_cause("waiting on the ring buffer failed", ec.message());
    }
  }
}

RingWait::Ender BpfRing::ender() const {
  // Shares the ring's ownership: an end request in progress keeps the whole ring alive.
  return RingWait::ender(std::shared_ptr<RingWait>(inner_, &inner_->wait));
}

Result<std::uint64_t> ring_backlog(int map_fd) {
  auto view = map_ring(map_fd, false);
  if (!view) return std::move(view).error();
  std::uint64_t at = __atomic_load_n(view->consumer_pos(), __ATOMIC_ACQUIRE);
  const std::uint64_t end = view->producer_pos();
  std::uint64_t records = 0;
  while (at < end) {
    const std::uint32_t header = view->header(at);
    if (header & BPF_RINGBUF_BUSY_BIT) break;
    if ((header & BPF_RINGBUF_DISCARD_BIT) == 0) ++records;
    at = RingView::next(at, header);
  }
  return records;
}

}  // namespace orvane::capture
