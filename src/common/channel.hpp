#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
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
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/handler_room.hpp"

// A bounded channel for many senders and one receiver, built for the capture path: the ring of
// slots is allocated once and reused, and waiting goes through the async runtime so a full
// channel suspends a sender without blocking its thread.
namespace orvane::channel {

namespace detail {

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
// receiver and the senders waiting at once; a slot is free again before the woken task runs.
using WakeRoom = HandlerRoom<8, 128>;
using WakeAllocator = RoomAllocator<void, WakeRoom>;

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

// Turns an asio completion handler into a Wake that resumes it on its own executor. The
// runtime's two executors (the main context and the worker pool) are posted to through `room`;
// any other executor through asio::post.
template <typename Handler>
Wake make_wake(Handler handler, const std::shared_ptr<WakeRoom>& room) {
  auto ex = asio::get_associated_executor(handler);
  if constexpr (std::is_same_v<decltype(ex), asio::any_io_executor>) {
    if (const auto* io = ex.template target<asio::io_context::executor_type>()) {
      return wake_through(*io, std::move(handler), room);
    }
    if (const auto* pool = ex.template target<asio::thread_pool::executor_type>()) {
      return wake_through(*pool, std::move(handler), room);
    }
  }
  auto tracked = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  return Wake([ex = std::move(tracked), h = std::move(handler)]() mutable {
    asio::post(ex, [h = std::move(h)]() mutable { std::move(h)(asio::error_code{}); });
  });
}

// Fixed room for `capacity` values. A slot holds a value only while it is queued: storage
// that never fills is never written, so an idle channel costs no start-up time and no resident
// memory for its whole capacity.
template <typename T>
class Ring {
 public:
  explicit Ring(std::size_t capacity) : capacity_(capacity), slots_(alloc().allocate(capacity)) {}
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() {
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

template <typename T>
struct State {
  explicit State(std::size_t capacity) : ring(capacity == 0 ? 1 : capacity) {
    sender_waiters.reserve(64);
  }

  std::mutex mutex;
  Ring<T> ring;
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool notified = false;
  std::shared_ptr<WakeRoom> room = std::make_shared<WakeRoom>();
  Wake receiver_waiter;
  std::vector<Wake> sender_waiters;  // FIFO; only as many as there are senders
};

}  // namespace detail

template <typename T>
class Receiver;

// One sending handle. Copies are further senders; the channel closes for the receiver once
// every sender is gone and nothing is left in it.
template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) { add(); }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    release();
    state_ = std::move(other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`, waiting while the channel is full. Fails (false) once the receiver is gone;
  // `value` is then left untouched, handed back to the caller.
  asio::awaitable<bool> send(T& value) {
    for (;;) {
      std::optional<bool> done = try_push(value);
      if (done) co_return *done;
      co_await wait_for_room(asio::use_awaitable);
    }
  }

  // Queues `value` if there is room now: true queued, false full or receiver gone.
  bool try_send(T& value) { return try_push(value).value_or(false); }

 private:
  friend class Receiver<T>;
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) { add(); }

  void add() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }

  void release() {
    if (!state_) return;
    detail::Wake wake;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) wake = std::move(state_->receiver_waiter);
    }
    if (wake) wake();
    state_.reset();
  }

  // Nothing: full, wait. Otherwise: queued (true) or receiver gone (false).
  std::optional<bool> try_push(T& value) {
    detail::Wake wake;
    {
      std::lock_guard lock(state_->mutex);
      auto& s = *state_;
      if (!s.receiver_alive) return false;
      if (s.ring.full()) return std::nullopt;
      s.ring.push(std::move(value));
      wake = std::move(s.receiver_waiter);
    }
    if (wake) wake();
    return true;
  }

  template <typename Token>
  auto wait_for_room(Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code)>(
        [state = state_](auto handler) {
          detail::Wake wake = detail::make_wake(std::move(handler), state->room);
          {
            std::lock_guard lock(state->mutex);
            if (state->receiver_alive && state->ring.full()) {
              state->sender_waiters.push_back(std::move(wake));
              return;
            }
          }
          wake();  // room appeared (or the receiver left) before we could wait
        },
        token);
  }

  std::shared_ptr<detail::State<T>> state_;
};

// The single receiving end. Dropping it makes every send fail from then on.
template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) = delete;
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::vector<detail::Wake> wakes;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      wakes.swap(state_->sender_waiters);
    }
    for (auto& w : wakes) w();
  }

  // The oldest queued value, if any; makes room for one waiting sender.
  std::optional<T> try_receive() {
    detail::Wake wake;
    std::optional<T> value;
    {
      std::lock_guard lock(state_->mutex);
      auto& s = *state_;
      if (s.ring.size() == 0) return std::nullopt;
      value.emplace(std::move(s.ring.front()));
      s.ring.drop_front();
      if (!s.sender_waiters.empty()) {
        wake = std::move(s.sender_waiters.front());
        s.sender_waiters.erase(s.sender_waiters.begin());
      }
    }
    if (wake) wake();
    return value;
  }

  bool ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->ring.size() > 0;
  }

  // Values queued right now. Safe from any thread, for whoever reports it.
  std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->ring.size();
  }

  // Every sender is gone and nothing is left.
  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0 && state_->ring.size() == 0;
  }

  // Completes when a value is queued, when the last sender goes, or after notify(). A wake-up
  // is only a hint: check ready() and closed() afterwards.
  template <typename Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code)>(
        [state = state_](auto handler) {
          detail::Wake wake = detail::make_wake(std::move(handler), state->room);
          {
            std::lock_guard lock(state->mutex);
            const bool now = state->ring.size() > 0 || state->senders == 0 || state->notified;
            state->notified = false;
            if (!now) {
              state->receiver_waiter = std::move(wake);
              return;
            }
          }
          wake();
        },
        token);
  }

  // Wakes the pending async_wait, or the next one if none is pending. Safe from any thread.
  void notify() { notify(state_); }

  // A notifier that stays valid after the receiver is gone (for timer handlers).
  auto notifier() const {
    return [weak = std::weak_ptr<detail::State<T>>(state_)] {
      if (auto state = weak.lock()) notify(state);
    };
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);

  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  static void notify(const std::shared_ptr<detail::State<T>>& state) {
    detail::Wake wake;
    {
      std::lock_guard lock(state->mutex);
      if (state->receiver_waiter) {
        wake = std::move(state->receiver_waiter);
      } else {
        state->notified = true;
      }
    }
    if (wake) wake();
  }

  std::shared_ptr<detail::State<T>> state_;
};

// A channel holding at most `capacity` values, with one sender and its receiver.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::State<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace orvane::channel
