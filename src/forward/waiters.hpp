#pragma once

#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <memory>
#include <utility>
#include <vector>

#include "common/wake.hpp"

namespace orvane::forward {

// Coroutines waiting for something (room in the window, the end of the requests): woken all at
// once, each on its own executor, without allocating once warm.
class Waiters {
 public:
  template <typename Token>
  auto wait(Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code)>(
        [this](auto handler) { waiting_.push_back(make_wake(std::move(handler), room_)); }, token);
  }
  void notify() {
    if (waiting_.empty()) return;
    std::vector<Wake> woken;
    woken.swap(waiting_);
    for (auto& w : woken) w();
    // Keeps the storage: the next wait appends without allocating.
    if (waiting_.empty()) {
      woken.clear();
      waiting_.swap(woken);
    }
  }

 private:
  std::vector<Wake> waiting_;
  std::shared_ptr<WakeRoom> room_ = make_wake_room();
};

}  // namespace orvane::forward
