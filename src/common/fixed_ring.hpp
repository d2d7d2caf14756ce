#pragma once

#include <cstddef>
#include <memory>

namespace orvane {

// Fixed room for `capacity` values, first in, first out. A slot holds a value only while it is
// queued: storage that never fills is never written, so an idle ring costs no start-up time and
// no resident memory for its whole capacity. Not safe for concurrent use by itself.
template <typename T>
class FixedRing {
 public:
  explicit FixedRing(std::size_t capacity)
      : capacity_(capacity), slots_(alloc().allocate(capacity)) {}
  FixedRing(const FixedRing&) = delete;
  FixedRing& operator=(const FixedRing&) = delete;
  ~FixedRing() {
    while (count_ > 0) drop_front();
    alloc().deallocate(slots_, capacity_);
  }

  std::size_t size() const { return count_; }
  bool full() const { return count_ == capacity_; }

  // Only when not full.
  void push(T&& value) {
    std::construct_at(slots_ + (head_ + count_) % capacity_, std::move(value));
    ++count_;
  }

  // The oldest value; only when not empty.
  T& front() { return slots_[head_]; }

  // Ends the oldest value's life; only when not empty.
  void drop_front() {
    std::destroy_at(slots_ + head_);
    head_ = (head_ + 1) % capacity_;
    --count_;
  }

 private:
  static std::allocator<T> alloc() { return {}; }

  std::size_t capacity_;
  T* slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace orvane
