// What devgate answers. The rules, first match wins: a bad signature (401), --unavailable-ms
// (503), --too-many-every (429), a body that is no JSON object (400); then, for an accepted
// event, after its hold: --reset-every, --close-every, --fail-every, --answer for its port,
// --answer for every event, --block-ip, --alert-port, --verdict.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "options.hpp"
#include "record.hpp"

namespace devgate {

// At most `n` events held and answered at once, the others waiting in arrival order.
class Workers {
 public:
  explicit Workers(std::size_t n) : free_(n) {}
  void enter();
  void leave();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t free_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// The handler of POST /kernel-event, with the counts that number its lines. Called on httplib's
// threads, one request each.
class Collector {
 public:
  Collector(const Options& opts, Output& out, Timeline& timeline);

  void take(const httplib::Request& req, httplib::Response& res);

  std::uint64_t accepted() const { return accepted_.load(); }
  std::uint64_t rejected() const { return rejected_.load(); }

 private:
  // 503 while --unavailable-ms lasts, 429 on each --too-many-every-th signed request.
  bool not_now(const std::string& conn, httplib::Response& res);
  // Numbers and records event `event`, waits its turn and its hold, then answers it.
  void accept(const httplib::Request& req, const std::string& conn, const std::string& signature,
              const nlohmann::json& event, httplib::Response& res);
  void reject(const std::string& conn, std::string_view why);

  const Options& opts_;
  Output& out_;
  Timeline& timeline_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  Workers workers_;
  std::atomic<std::uint64_t> accepted_{0};
  std::atomic<std::uint64_t> rejected_{0};
  std::atomic<std::uint64_t> signed_requests_{0};  // with a good signature: --too-many-every
  std::atomic<std::uint64_t> open_{0};             // accepted requests not answered yet
};

// "OPTIONS *" (RFC 9110, 9.3.7), with which a sensor proves a new connection before an event
// rides on it: answered at once, outside the workers, and no event.
void prove_connection(const httplib::Request& req, httplib::Response& res);

}  // namespace devgate
