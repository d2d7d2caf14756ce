#pragma once

#include <curl/curl.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "forward/answer.hpp"
#include "forward/batch.hpp"
#include "forward/forwarder.hpp"
#include "forward/outage_hold.hpp"
#include "forward/request_window.hpp"
#include "forward/signature.hpp"
#include "forward/waiters.hpp"

// The forwarder's engine: the one place where a request's end is taken in hand (judged once, then
// handed to the batch, the hold and the window, each for its own part), and the one loop that
// sends a batch's events through the window, for a flush, for the held events once the collector
// answers again, and for each try of an unreachable collector. Private to the module.
namespace orvane::forward {

class Forwarder::Engine : public std::enable_shared_from_this<Engine> {
 public:
  struct Setup {
    RequestWindow::Setup window;
    SigningKey key;
    BlockHook on_block = {};
  };

  // The engine with its reactor, ready to send; the error of the HTTP client otherwise.
  static Result<std::shared_ptr<Engine>> make(const asio::any_io_executor& executor,
                                              std::string gate_url, Setup setup,
                                              const ForwarderOptions& options);
  Engine(const asio::any_io_executor& executor, std::string gate_url, Setup setup,
         const ForwarderOptions& options);

  // Sends every event of `events` (taken, leaving it empty); see Forwarder::flush.
  asio::awaitable<Status> flush(std::vector<event::EbpfEvent>& events);
  asio::awaitable<void> idle();
  std::size_t in_flight() const { return window_.in_flight(); }
  // See Forwarder::abandon; the pending events are the forwarder's to count.
  std::size_t abandon();
  const std::string& gate_url() const { return gate_url_; }
  const ForwardStats& stats() const { return *stats_; }

 private:
  // A transfer has ended in the reactor.
  void transfer_done(CURL* handle, CURLcode rc);
  // The request of `s` ended with `outcome`.
  void end(RequestWindow::Slot& s, const Outcome& outcome);
  // Sends the events of `b`, oldest first, each once there is room in the window. While the
  // collector cannot be reached, what has not left of a flush's or the hold's batch waits in the
  // hold instead (a try goes out all the same). Ends early when a stop abandons it (`generation`
  // moved on) or with the error of a flush's event that cannot be encoded (the rest of its batch
  // is discarded). Holds no reference to the engine while it waits.
  static asio::awaitable<Status> send(std::weak_ptr<Engine> weak, Batch& b,
                                      std::uint64_t generation);
  // Sends event `index` of `b`: its encoding's failure, with nothing sent, otherwise.
  Status send_one(Batch& b, std::size_t index);
  // Event `e` of `b` fails without a request of its own, for `why`.
  void fail_alone(Batch& b, const event::EbpfEvent& e, std::string_view why);
  // Sends the oldest held event, alone, to see whether the collector is back.
  void try_collector();
  // The collector answers again: the held events go out, oldest first, ahead of newer ones.
  void send_held();

  asio::any_io_executor executor_;
  std::string gate_url_;
  // Read by the metrics from other threads; stays where it is when the forwarder moves.
  std::unique_ptr<ForwardStats> stats_ = std::make_unique<ForwardStats>();
  SigningKey key_;
  BlockHook on_block_;
  // Reads the answers, keeping its room from one to the next.
  AnswerReader answers_;
  Batches batches_;
  RequestWindow window_;
  OutageHold hold_;
  std::size_t sending_held_ = 0;  // batches of held events going out, ahead of newer ones
  Waiters held_sent_;
  // Moves on with every abandon(): a sending that sees it move ends.
  std::uint64_t generation_ = 0;
  std::string cause_;  // what kept the last request's event from the collector

  friend class Forwarder;
};

}  // namespace orvane::forward
