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
namespace orvane {

template <std::size_t Slots, std::size_t SlotSize>
class HandlerRoom {
 public:
  HandlerRoom() = default;
  HandlerRoom(const HandlerRoom&) = delete;
  HandlerRoom& operator=(const HandlerRoom&) = delete;

  // A free slot when one fits, else the heap; safe from any thread.
  void* allocate(std::size_t size) {
    if (size <= SlotSize) {
      for (Slot& slot : slots_) {
        bool expected = false;
        if (slot.busy.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
          return slot.bytes;
        }
      }
    }
    return ::operator new(size);
  }

  void deallocate(void* p) {
    for (Slot& slot : slots_) {
      if (p == slot.bytes) {
        slot.busy.store(false, std::memory_order_release);
        return;
      }
    }
    ::operator delete(p);
  }

 private:
  struct Slot {
    alignas(std::max_align_t) unsigned char bytes[SlotSize];
    std::atomic<bool> busy{false};
  };
  Slot slots_[Slots];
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
