#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/error.hpp>
#include <asio/execution/allocator.hpp>
#include <asio/execution/blocking.hpp>
#include <asio/execution/execute.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/require.hpp>
#include <asio/thread_pool.hpp>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "common/handler_room.hpp"

// Wake-ups: a waiting task's completion handler, kept until someone wakes it, and then resumed on
// its own executor without a heap allocation. The channel wakes its receiver and senders this
// way; the forwarder, whoever waits for room in its window or for its requests to end.
namespace orvane {

// A one-shot, move-only callable `void()` stored without a heap allocation when it fits.
class Wake {
 public:
  Wake() = default;
  template <typename F>
  explicit Wake(F&& f) {
    using D = std::decay_t<F>;
    if constexpr (sizeof(D) <= kSize && alignof(D) <= alignof(std::max_align_t)) {
      new (storage_) D(std::forward<F>(f));
      ops_ = &kOps<D>;
    } else {
      auto boxed = [p = std::make_unique<D>(std::forward<F>(f))]() mutable { (*p)(); };
      static_assert(sizeof(boxed) <= kSize);
      new (storage_) decltype(boxed)(std::move(boxed));
      ops_ = &kOps<decltype(boxed)>;
    }
  }
  Wake(Wake&& other) noexcept : ops_(other.ops_) {
    if (ops_) ops_->move(storage_, other.storage_), other.ops_ = nullptr;
  }
  Wake& operator=(Wake&& other) noexcept {
    if (this != &other) {
      reset();
      ops_ = other.ops_;
      if (ops_) ops_->move(storage_, other.storage_), other.ops_ = nullptr;
    }
    return *this;
  }
  ~Wake() { reset(); }

  explicit operator bool() const { return ops_ != nullptr; }
  void operator()() {
    const Ops* ops = std::exchange(ops_, nullptr);
    ops->call(storage_);
    ops->destroy(storage_);
  }

 private:
  static constexpr std::size_t kSize = 112;
  struct Ops {
    void (*call)(void*);
    void (*move)(void* dst, void* src);
    void (*destroy)(void*);
  };
  template <typename D>
  static constexpr Ops kOps{[](void* p) { (*static_cast<D*>(p))(); },
                            [](void* dst, void* src) {
                              new (dst) D(std::move(*static_cast<D*>(src)));
                              static_cast<D*>(src)->~D();
                            },
                            [](void* p) { static_cast<D*>(p)->~D(); }};

  void reset() {
    if (ops_) ops_->destroy(storage_), ops_ = nullptr;
  }

  alignas(std::max_align_t) unsigned char storage_[kSize];
  const Ops* ops_ = nullptr;
};

// Room for the operations that wake-ups post: a wake-up is posted on one thread and run on
// another, so asio's per-thread cache never refills and each one would allocate. Slots for the
// wake-ups pending at once; a slot is free again before the woken task runs.
using WakeRoom = HandlerRoom<128>;
using WakeAllocator = RoomAllocator<void, WakeRoom>;
inline std::shared_ptr<WakeRoom> make_wake_room(std::size_t slots = 8) {
  return std::make_shared<WakeRoom>(slots);
}

namespace detail {

// A Wake that posts the handler's completion through its own (concrete) executor, which takes
// the operation's memory from `room`. The executor is held with outstanding work so the runtime
// does not stop while someone waits.
template <typename Executor, typename Handler>
Wake wake_through(const Executor& ex, Handler handler, const std::shared_ptr<WakeRoom>& room) {
  auto tracked = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  return Wake([tracked, h = std::move(handler), a = WakeAllocator(room)]() mutable {
    asio::execution::execute(
        asio::require(tracked, asio::execution::blocking.never, asio::execution::allocator(a)),
        [h = std::move(h)]() mutable { std::move(h)(asio::error_code{}); });
  });
}

}  // namespace detail

// Turns an asio completion handler `void(error_code)` into a Wake that resumes it on its own
// executor. The runtime's two kinds of executor (an io_context's and a thread pool's) are posted
// to through `room`; any other executor through asio::post.
template <typename Handler>
Wake make_wake(Handler handler, const std::shared_ptr<WakeRoom>& room) {
  auto ex = asio::get_associated_executor(handler);
  if constexpr (std::is_same_v<decltype(ex), asio::any_io_executor>) {
    if (const auto* io = ex.template target<asio::io_context::executor_type>()) {
      return detail::wake_through(*io, std::move(handler), room);
    }
    if (const auto* pool = ex.template target<asio::thread_pool::executor_type>()) {
      return detail::wake_through(*pool, std::move(handler), room);
    }
  }
  auto tracked = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  return Wake([ex = std::move(tracked), h = std::move(handler)]() mutable {
    asio::post(ex, [h = std::move(h)]() mutable { std::move(h)(asio::error_code{}); });
  });
}

}  // namespace orvane
