/*
 * Decides how each event request ends: answered, refused or cut off. Collector::take checks the
 * signature, then not_now, then the body, and hands what is left to accept, which numbers and
 * records the event, waits for a worker and the hold, and then ends the connection, fails the
 * request or calls answer_event. Requests run on several threads at once and share the atomic
 * counters, the worker queue, the output and the timeline.
 */
#include "behaviours.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "signature.hpp"
#include "sockets.hpp"

namespace devgate {
namespace {

using Clock = std::chrono::steady_clock;

// The hold of an event read `since` after start: --hold-ms, or the last --hold-from begun by then.
long hold_ms(const Options& opts, Clock::duration since) {
  long ms = opts.hold_ms;
  // Relies on the ascending order parse_hold_from keeps: the last entry that has begun wins. With
  // --hold-ms 20, 5:200 and 15:20, an event at 3 s is held 20 ms, at 7 s 200 ms and at 16 s 20 ms
  // again.
  for (const auto& [at, from_ms] : opts.hold_from) {
    if (since >= std::chrono::seconds(at)) ms = from_ms;
  }
  return ms;
}

// --answer for the event's port, else --answer for every event, else a verdict: "block" for
// --block-ip, "alert" for --alert-port, else --verdict; block and alert carry --reason.
void answer_event(const Options& opts, const nlohmann::json& event, httplib::Response& res) {
  const std::string ip = event.value("src_ip", std::string());
  const auto port_it = event.find("dst_port");
  // A port that is missing, negative, fractional or a string counts as no port, so no port rule
  // applies to the event.
  const auto port = port_it != event.end() && port_it->is_number_unsigned()
                        ? std::optional<std::uint64_t>(port_it->get<std::uint64_t>())
                        : std::nullopt;
  const Answer* fixed = nullptr;
  // The range is checked before the cast, which would turn 65616 into 80 and pick that port's
  // answer.
  if (port && *port <= 65535) {
    if (auto it = opts.answer_port.find(static_cast<std::uint16_t>(*port));
        it != opts.answer_port.end()) {
      fixed = &it->second;
    }
  }
  if (fixed == nullptr && opts.answer_all) fixed = &*opts.answer_all;
  if (fixed != nullptr) {
    res.status = fixed->status;
    if (!fixed->body.empty()) res.set_content(fixed->body, "application/json");
    return;
  }
  nlohmann::json verdict;
  if (opts.block_ips.contains(ip)) {
    verdict = {{"verdict", "block"}, {"reason", opts.reason}};
  } else if (port && opts.alert_ports.contains(static_cast<std::uint16_t>(*port))) {
    verdict = {{"verdict", "alert"}, {"reason", opts.reason}};
  } else if (opts.verdict == "block" || opts.verdict == "alert") {
    verdict = {{"verdict", opts.verdict}, {"reason", opts.reason}};
  } else {
    verdict = {{"verdict", opts.verdict}};
  }
  res.set_content(verdict.dump(), "application/json");
}

}  // namespace

void Workers::enter() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  // Tickets keep arrival order: with one worker free and tickets 0, 1 and 2 waiting, only 0
  // passes; it raises serving_ to 1, and ticket 1 passes after the next leave. With no workers at
  // all this would wait for ever, so accept calls it only when --serve is set.
  changed_.wait(lock, [&] { return free_ > 0 && ticket == serving_; });
  --free_;
  ++serving_;
  changed_.notify_all();
}

void Workers::leave() {
  std::lock_guard lock(mutex_);
  ++free_;
  // All waiters are woken because only the one whose ticket is due can go on; a single wake-up
  // could reach another and be lost.
  changed_.notify_all();
}

Collector::Collector(const Options& opts, Output& out, Timeline& timeline)
    : opts_(opts), out_(out), timeline_(timeline), workers_(opts.serve) {}

void Collector::take(const httplib::Request& req, httplib::Response& res) {
  const std::string conn = req.remote_addr + ":" + std::to_string(req.remote_port);
  const std::string signature = req.get_header_value("X-Orvane-Signature");
  // The signature covers the body's raw bytes, so it is checked before parsing. parse_options
  // guarantees that the secret is set.
  if (!signature_matches(*opts_.secret, req.body, signature)) {
    reject(conn, "bad signature");
    res.status = 401;
    return;
  }
  if (not_now(conn, res)) return;
  // With exceptions off, a malformed body gives a discarded value, which is no object either, so
  // one test covers both cases.
  const auto event = nlohmann::json::parse(req.body, nullptr, false);
  if (!event.is_object()) {
    reject(conn, "bad body");
    res.status = 400;
    return;
  }
  accept(req, conn, signature, event, res);
}

bool Collector::not_now(const std::string& conn, httplib::Response& res) {
  int status = 0;
  if (opts_.unavailable_ms > 0 &&
      Clock::now() - started_ < std::chrono::milliseconds(opts_.unavailable_ms)) {
    status = 503;
  } else if (const std::uint64_t n = ++signed_requests_;
             opts_.too_many_every != 0 && n % opts_.too_many_every == 0) {
    status = 429;
  } else {
    return false;
  }
  res.status = status;
  if (!opts_.retry_after.empty()) res.set_header("Retry-After", opts_.retry_after);
  reject(conn, std::to_string(status));
  return true;
}

void Collector::accept(const httplib::Request& req, const std::string& conn,
                       const std::string& signature, const nlohmann::json& event,
                       httplib::Response& res) {
  const std::uint64_t number = ++accepted_;
  const std::uint64_t open_now = ++open_;
  // The time record is written when the handler ends, that is when the answer is ready to go,
  // after the worker is freed and the event no longer counts as open.
  struct Timing {
    Timeline& timeline;
    std::uint64_t number;
    Clock::time_point started;
    Clock::time_point read = Clock::now();
    ~Timing() {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - read);
      const auto at = std::chrono::duration_cast<std::chrono::microseconds>(read - started);
      timeline.answered(number, at, us);
    }
  } timing{timeline_, number, started_};
  // The order of the three guards matters: locals are destroyed in reverse, so the worker is
  // released first, then `open_` drops, and `timing` writes its record last.
  struct Answered {
    std::atomic<std::uint64_t>& open;
    ~Answered() { --open; }
  } answered{open_};
  timeline_.opened(number, open_now);
  out_.line("event " + std::to_string(number) + " conn=" + conn + " sig=" + signature +
                " body=" + req.body + "\n",
            true);
  // A worker for this event, when their number is limited; held until the handler ends.
  struct Worker {
    Workers* workers;
    ~Worker() {
      if (workers != nullptr) workers->leave();
    }
  } worker{opts_.serve != 0 ? &workers_ : nullptr};
  if (opts_.serve != 0) workers_.enter();
  // The hold starts once the event has its worker and is chosen by the time at that moment, not by
  // the time of arrival.
  if (const long ms = hold_ms(opts_, Clock::now() - started_); ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  // --reset-every and --close-every end the connection instead of answering.
  const auto ends = [&](std::uint64_t every, bool abort, const char* word) {
    // Also true when the connection could not be ended, so the event still gets no verdict. With
    // --reset-every 2 and --close-every 3, event 3 is closed and event 6 is reset, as the reset is
    // tried first.
    if (every == 0 || number % every != 0) return false;
    if (!end_connection(req.remote_addr, req.remote_port, req.local_port, abort)) {
      out_.line(std::string(word) + " " + std::to_string(number) + " conn=" + conn + " failed\n",
                false);
    }
    return true;
  };
  if (ends(opts_.reset_every, true, "reset") || ends(opts_.close_every, false, "close")) return;
  if (opts_.fail_every != 0 && number % opts_.fail_every == 0) {
    res.status = 500;
    return;
  }
  answer_event(opts_, event, res);
}

void Collector::reject(const std::string& conn, std::string_view why) {
  out_.line(
      "rejected " + std::to_string(++rejected_) + " conn=" + conn + " " + std::string(why) + "\n",
      false);
}

// Does not go through Collector::take, so it needs no signature and changes no count.
void prove_connection(const httplib::Request&, httplib::Response& res) {
  res.status = 204;
  res.set_header("Allow", "POST, OPTIONS");
}

}  // namespace devgate
