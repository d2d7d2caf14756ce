#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "capture/probe.hpp"
#include "common/error.hpp"

namespace orvane::capture {

// Watches, through the kernel's link notifications (rtnetlink), the interface the probe is
// attached to. Nothing is polled: the socket is read when the kernel has news of a link.
//
// The interface going away (deleted, renamed, moved to another namespace) is `gone`: capture is
// blind until an interface of the watched name appears, which is `back`. The XDP program taken
// off an interface that is still there is `detached`, said once; the watch ends then.
class LinkWatch : public std::enable_shared_from_this<LinkWatch> {
 public:
  struct Handlers {
    std::function<void(Error why)> gone;
    // `noticed`: when the kernel's notice of the new interface was read.
    std::function<void(std::chrono::steady_clock::time_point noticed)> back;
    std::function<void(Error why)> detached;
  };

  // Starts watching `probe`'s interface, named `iface`, on `executor` (a single-threaded
  // context); the handlers run there. `probe` must outlive the watch or its stop(). `back` is
  // expected to attach the probe again (Probe::reattach) or leave it without links.
  static Result<std::shared_ptr<LinkWatch>> start(const asio::any_io_executor& executor,
                                                  const Probe& probe, std::string iface,
                                                  Handlers handlers);

  // Ends the watch; no handler runs after this. Call before detaching the probe.
  void stop();

  LinkWatch(asio::posix::stream_descriptor socket, const Probe& probe, std::string iface,
            Handlers handlers);

 private:
  void wait();
  void on_readable();
  // One notice of a link: its index, its name (empty when the notice had none) and whether it
  // says the link is gone.
  void on_link(int index, std::string_view name, bool deleted,
               std::chrono::steady_clock::time_point noticed);
  // Looks at the interface itself, after notices were lost (or none came yet).
  void resync();
  void lose(std::string cause);

  asio::posix::stream_descriptor socket_;
  const Probe& probe_;
  std::string iface_;
  Handlers handlers_;
  bool blind_ = false;  // the interface is gone: waiting for one of its name
  bool done_ = false;
};

}  // namespace orvane::capture
