#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

// Fixed room for the operations that asio allocates around a completion handler. By default asio
// takes that memory from a small per-thread cache, which stops working when an operation is made
// on one thread and finished on another, or when a second one is started before the first has
// finished: then every operation is a heap allocation. A handler bound to a RoomAllocator (see
// asio::bind_allocator, or an executor's allocator property) is served from these slots instead.
// Size it for the operations pending at once; beyond that, or for a larger one, it falls back to
// the heap.
namespace orvane {

template <std::size_t SlotSize>
class HandlerRoom {
 public:
  explicit HandlerRoom(std::size_t slots)
      : slots_(std::make_unique<Slot[]>(slots == 0 ? 1 : slots)), count_(slots == 0 ? 1 : slots) {}
  HandlerRoom(const HandlerRoom&) = delete;
  HandlerRoom& operator=(const HandlerRoom&) = delete;

  // A free slot when one fits, else the heap; safe from any thread. The search starts where the
  // last slot was freed, so a room in steady use finds one at once.
  void* allocate(std::size_t size) {
    if (size <= SlotSize) {
      const std::size_t start = hint_.load(std::memory_order_relaxed);
      for (std::size_t i = 0; i < count_; ++i) {
        Slot& slot = slots_[(start + i) % count_];
        bool expected = false;
        if (slot.busy.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
          return slot.bytes;
        }
      }
    }
    return ::operator new(size);
  }

  void deallocate(void* p) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    const auto* first = reinterpret_cast<const unsigned char*>(slots_.get());
    if (bytes >= first && bytes < first + count_ * sizeof(Slot)) {
      const std::size_t i = static_cast<std::size_t>(bytes - first) / sizeof(Slot);
      slots_[i].busy.store(false, std::memory_order_release);
      hint_.store(i, std::memory_order_relaxed);
      return;
    }
    ::operator delete(p);
  }

 private:
  struct Slot {
    alignas(std::max_align_t) unsigned char bytes[SlotSize];
    std::atomic<bool> busy{false};
  };
  std::unique_ptr<Slot[]> slots_;
  std::size_t count_;
  std::atomic<std::size_t> hint_{0};
};

// An allocator drawing from a HandlerRoom. It shares ownership of the room, so an operation
// still queued in the runtime keeps its memory alive whoever else has let go of the room.
template <typename T, typename Room>
struct RoomAllocator {
  using value_type = T;
  std::shared_ptr<Room> room;

  explicit RoomAllocator(std::shared_ptr<Room> r) : room(std::move(r)) {}
  template <typename U>
  RoomAllocator(const RoomAllocator<U, Room>& other) : room(other.room) {}
  T* allocate(std::size_t n) { return static_cast<T*>(room->allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) { room->deallocate(p); }
  template <typename U>
  bool operator==(const RoomAllocator<U, Room>& other) const {
    return room == other.room;
  }
};

}  // namespace orvane
