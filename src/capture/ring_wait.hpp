#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <memory>
#include <mutex>

#include "common/handler_room.hpp"

// What both kinds of record ring share: the wait for the kernel's wake-up on the ring's
// descriptor, and the request that ends the ring's reader.
namespace orvane::capture {

// How a reader is told to end.
enum class RingEnd {
  none,   // read on
  drain,  // take what the ring still holds, then end: nothing new comes (the probe is detached)
  now,    // end before the next read: what the ring holds stays there for the next process
};

class RingWait {
 public:
  explicit RingWait(const asio::any_io_executor& executor) : wait_(executor) {}
  RingWait(const RingWait&) = delete;
  RingWait& operator=(const RingWait&) = delete;
  // The descriptor belongs to the ring, which closes it.
  ~RingWait() {
    if (wait_.is_open()) wait_.release();
  }

  // Registers the ring's descriptor with the runtime.
  void assign(int fd, asio::error_code& ec) { wait_.assign(fd, ec); }

  // What the reader was told so far. Read it before looking at the ring: once told to drain,
  // one more look finds all there is.
  RingEnd end() const { return end_.load(std::memory_order_acquire); }

  // Waits for the ring's next wake-up, unless `has_data(ctx)` finds records already or an end
  // was asked for. The descriptor reports readable once per wake-up, so the wait is armed first
  // and the ring looked at after: a record that landed before the wait was armed would wake
  // nobody. Returns the wait's error, if any (a cancelled wait is none).
  asio::awaitable<asio::error_code> wait(bool (*has_data)(const void*), const void* ctx);

  // Tells the reader how to end: the wait going on now, or the next one, returns at once. Safe
  // from any thread; does nothing once the ring is gone. The first request holds: a ring of the
  // run before, told to drain as it was handed over, is read to the end even when a stop then
  // asks the others to end now.
  class Ender {
   public:
    void operator()(RingEnd how = RingEnd::drain) const;

   private:
    friend class RingWait;
    std::weak_ptr<RingWait> wait_;
  };
  static Ender ender(const std::shared_ptr<RingWait>& wait);

 private:
  asio::posix::stream_descriptor wait_;
  // The waits start on one worker thread and may finish on another, where asio's per-thread
  // cache would not get the memory back: they use this room instead. One wait is pending at a
  // time, plus a cancelled one on its way out.
  using WaitRoom = HandlerRoom<256>;
  std::shared_ptr<WaitRoom> room_ = std::make_shared<WaitRoom>(2);
  std::mutex arming_;  // held while a wait is armed and the ring looked at again
  std::atomic<RingEnd> end_{RingEnd::none};
};

}  // namespace orvane::capture
