#pragma once

#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/fixed_ring.hpp"
#include "common/wake.hpp"

// A bounded channel for many senders and one receiver, built for the capture path: the ring of
// slots is allocated once and reused, and waiting goes through the async runtime so a full
// channel suspends a sender without blocking its thread.
namespace orvane::channel {

namespace detail {

template <typename T>
struct State {
  explicit State(std::size_t capacity) : ring(capacity == 0 ? 1 : capacity) {
    sender_waiters.reserve(64);
  }

  std::mutex mutex;
  FixedRing<T> ring;
  std::size_t senders = 0;
  bool receiver_alive = true;
  bool notified = false;
  // The receiver and the senders waiting at once; a slot is free again before the woken task runs.
  std::shared_ptr<WakeRoom> room = make_wake_room(8);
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
    Wake wake;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) wake = std::move(state_->receiver_waiter);
    }
    if (wake) wake();
    state_.reset();
  }

  // Nothing: full, wait. Otherwise: queued (true) or receiver gone (false).
  std::optional<bool> try_push(T& value) {
    Wake wake;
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
          Wake wake = make_wake(std::move(handler), state->room);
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
    std::vector<Wake> wakes;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      wakes.swap(state_->sender_waiters);
    }
    for (auto& w : wakes) w();
  }

  // The oldest queued value, if any; makes room for one waiting sender.
  std::optional<T> try_receive() {
    Wake wake;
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
          Wake wake = make_wake(std::move(handler), state->room);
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
    Wake wake;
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
