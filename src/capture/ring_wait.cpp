#include "capture/ring_wait.hpp"

#include <asio/bind_allocator.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace orvane::capture {

asio::awaitable<asio::error_code> RingWait::wait(bool (*has_data)(const void*), const void* ctx) {
  // The wait may complete and resume the reader on another worker thread while the initiation
  // is still looking at the ring. The initiation object goes away with that resumption, so after
  // arming it touches only its own stack and the ring, and it holds `arming_` until it is done
  // with the descriptor; the resumed reader takes `arming_` before going on.
  asio::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<decltype(token), void(asio::error_code)>(
      [self = this, has_data, ctx](auto handler) {
        std::lock_guard lock(self->arming_);
        self->wait_.async_wait(
            asio::posix::stream_descriptor::wait_read,
            asio::bind_allocator(RoomAllocator<void, WaitRoom>(self->room_), std::move(handler)));
        if (has_data(ctx) || self->end() != RingEnd::none) self->wait_.cancel();
      },
      token);
  { std::lock_guard lock(arming_); }
  if (ec == asio::error::operation_aborted) ec = {};
  co_return ec;
}

RingWait::Ender RingWait::ender(const std::shared_ptr<RingWait>& wait) {
  Ender ender;
  ender.wait_ = wait;
  return ender;
}

void RingWait::Ender::operator()(RingEnd how) const {
  const auto wait = wait_.lock();
  if (!wait) return;
  // Under `arming_`: a wait is either armed already, and cancelled here, or not yet, and its
  // initiation sees the request.
  std::lock_guard lock(wait->arming_);
  RingEnd was = RingEnd::none;
  wait->end_.compare_exchange_strong(was, how, std::memory_order_acq_rel);
  if (wait->wait_.is_open()) wait->wait_.cancel();
}

}  // namespace orvane::capture
