#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <functional>
#include <memory>
#include <string>

#include "capture/probe.hpp"
#include "common/error.hpp"

namespace orvane::capture {

// Watches, through the kernel's link notifications (rtnetlink), the interface the probe is
// attached to, and says once when capture has gone blind: the interface was deleted (or left
// the namespace) or the XDP attachment went away. Nothing is polled: the socket is read when
// the kernel has news of a link.
class LinkWatch : public std::enable_shared_from_this<LinkWatch> {
 public:
  using OnLost = std::function<void(Error)>;

  // Starts watching `probe`'s interface, named `iface`, on `executor` (a single-threaded
  // context); `on_lost` runs there at most once. `probe` must outlive the watch or its stop().
  static Result<std::shared_ptr<LinkWatch>> start(const asio::any_io_executor& executor,
                                                  const Probe& probe, std::string iface,
                                                  OnLost on_lost);

  // Ends the watch; `on_lost` does not run after this. Call before detaching the probe.
  void stop();

  LinkWatch(asio::posix::stream_descriptor socket, const Probe& probe, std::string iface,
            OnLost on_lost);

 private:
  void wait();
  void on_readable();
  void check(bool deleted);

  asio::posix::stream_descriptor socket_;
  const Probe& probe_;
  std::string iface_;
  OnLost on_lost_;
  bool done_ = false;
};

}  // namespace orvane::capture
