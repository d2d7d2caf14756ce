#pragma once

#include <curl/curl.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "forward/forwarder.hpp"
#include "forward/outage_hold.hpp"
#include "forward/request_window.hpp"

// The forwarder's engine: the window of requests and the outage hold, each the owner of its own
// state, and what passes between them: how the end of a request is judged, the tries of an
// unreachable collector, and the held events sent first once it answers. Private to the module.
namespace orvane::forward {

struct Forwarder::Engine : std::enable_shared_from_this<Engine> {
  Engine(const asio::any_io_executor& ex, std::string url_text, RequestWindow::Setup setup,
         const ForwarderOptions& options)
      : executor(ex),
        gate_url(std::move(url_text)),
        window(ex, std::move(setup), *stats),
        hold(ex, options.outage_hold, options.outage_reminder, *stats) {}

  asio::any_io_executor executor;
  std::string gate_url;
  // Read by the metrics from other threads; stays where it is when the forwarder moves.
  std::unique_ptr<ForwardStats> stats = std::make_unique<ForwardStats>();
  RequestWindow window;
  OutageHold hold;
  bool sending_hold = false;  // the held events go out, ahead of newer ones
  Waiters hold_sent;
  // Moves on with every abandon(): a flush or a sending of the hold that sees it move ends.
  std::uint64_t abandons = 0;
  std::string status_cause;  // storage for an answer's status as a cause

  bool idle() const { return window.in_flight() == 0 && hold.empty() && !sending_hold; }

  // A transfer has ended in the reactor.
  void done(CURL* handle, CURLcode rc);
  // Sends the oldest held event, alone.
  void try_collector();
  // An answer came: the held events go out, oldest first, ahead of newer ones.
  void collector_back();
  // Holds no reference to the engine while it waits: an engine that goes meanwhile takes the
  // waiting coroutine with it.
  static asio::awaitable<void> send_hold(std::weak_ptr<Engine> weak);
};

}  // namespace orvane::forward
