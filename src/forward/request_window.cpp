#include "forward/request_window.hpp"

#include <algorithm>
#include <utility>

namespace orvane::forward {

RequestWindow::RequestWindow(const asio::any_io_executor& executor, Setup setup,
                             ForwardStats& stats)
    : max_in_flight_(std::max<std::size_t>(setup.max_in_flight, 1)),
      tls_(std::move(setup.tls)),
      url_(std::move(setup.url)),
      url_error_(std::move(setup.url_error)),
      https_(setup.https),
      probing_(!setup.https && setup.adaptive && max_in_flight_ > 1),
      stats_(stats),
      size_(max_in_flight_, setup.adaptive),
      age_timer_(executor) {
  publish_size();
}

RequestWindow::~RequestWindow() {
  // Out of the reactor before the handles go; the reactor then closes the connections.
  for (const auto* pool : {&slots_, &probes_}) {
    for (const auto& s : *pool) {
      if (s->out) reactor_->remove(s->request->handle());
    }
  }
  slots_.clear();
  probes_.clear();
}

Status RequestWindow::attach(std::shared_ptr<CurlReactor> reactor, std::weak_ptr<void> owner) {
  reactor_ = std::move(reactor);
  owner_ = std::move(owner);
  CURLcode rc = CURLE_OK;
  Slot* first = take_slot(rc);
  if (first == nullptr) return Error(curl_easy_strerror(rc));
  spare_slots_.push_back(first);
  limit_connections();
  return {};
}

RequestWindow::Slot* RequestWindow::take_slot(CURLcode& rc) {
  if (!spare_slots_.empty()) {
    Slot* s = spare_slots_.back();
    spare_slots_.pop_back();
    return s;
  }
  auto request = make_request(rc);
  if (!request) return nullptr;
  auto slot = std::make_unique<Slot>();
  slot->request = std::move(request);
  curl_easy_setopt(slot->request->handle(), CURLOPT_PRIVATE, slot.get());
  spare_slots_.reserve(slots_.size() + 1);
  slots_.push_back(std::move(slot));
  return slots_.back().get();
}

std::unique_ptr<Request> RequestWindow::make_request(CURLcode& rc, bool probe) {
  return Request::make({.reactor = reactor_.get(),
                        .url = url_.get(),
                        .https = https_,
                        .pipewait = max_in_flight_ > 1 && https_,
                        .tls = &tls_,
                        .watch_streams = https_,
                        .probe = probe},
                       rc);
}

std::optional<TransportFailure> RequestWindow::start(Slot& s, Batch& b, std::size_t index) {
  s.batch = &b;
  s.index = index;
  s.started = Clock::now();
  s.out = true;
  ++in_flight_;
  stats_.in_flight.store(in_flight_, std::memory_order_relaxed);
  s.ticket = size_.started(in_flight_);
  s.aged = false;
  if (size_.adaptive() || on_hang_) watch_ages();
  Request& r = *s.request;
  if (!url_) return r.fail(url_error_);
  if (auto failed = r.prepare()) return failed;
  if (const CURLMcode mc = reactor_->add(r.handle()); mc != CURLM_OK) {
    return r.fail(curl_multi_strerror(mc));
  }
  // The transfer may have ended within add(): `s` is not looked at again.
  probe_connections();
  return std::nullopt;
}

void RequestWindow::watch_ages() {
  if (watching_ages_ || (in_flight_ == 0 && probes_out_ == 0)) return;
  const auto limit = size_.age_limit();
  // Before the first answer there is no measure yet: look again soon.
  const auto wait =
      limit == WindowSize::Duration::max()
          ? std::chrono::nanoseconds(std::chrono::milliseconds(50))
          : std::max<std::chrono::nanoseconds>(limit / 4, std::chrono::milliseconds(5));
  watching_ages_ = true;
  age_timer_.expires_after(wait);
  age_timer_.async_wait([this, owner = owner_](const asio::error_code& ec) {
    const auto alive = owner.lock();
    if (!alive || ec) return;
    watching_ages_ = false;
    check_ages();
    watch_ages();
  });
}

void RequestWindow::check_ages() {
  const Clock::time_point now = Clock::now();
  if (on_hang_) check_hang(now);
  const auto limit = size_.age_limit();
  if (limit == WindowSize::Duration::max()) return;
  unserved_.clear();
  std::size_t serving = 0;
  for (auto& slot : slots_) {
    Slot& s = *slot;
    if (!s.out) continue;
    const auto age = now - s.started;
    const Request::Stage stage = s.request->stage();
    if (stage == Request::Stage::Waiting) continue;
    if (stage == Request::Stage::SettingUp) {
      if (age > limit) unserved_.push_back(&s);
      continue;
    }
    ++serving;
    if (!s.aged && age > limit) {
      s.aged = true;
      size_.aged(s.ticket, age);
    }
  }
  // A probe not answered by then waits in the collector's queue: its connection is not served.
  bool probe_unserved = false;
  for (auto& probe : probes_) {
    if (probe->out && now - probe->started > limit) {
      withdraw_probe(*probe);
      probe_unserved = true;
    }
  }
  if (probe_unserved || !unserved_.empty()) {
    size_.connections_refused(serving, reactor_->served_connections(), now);
    limit_connections();
  }
  // Nothing of these left: they wait in libcurl for a connection the collector serves.
  for (Slot* s : unserved_) {
    Request& r = *s->request;
    reactor_->remove(r.handle());
    s->started = now;
    s->ticket = size_.started(in_flight_);
    s->aged = false;
    std::optional<TransportFailure> failed = r.prepare();
    if (!failed) {
      if (const CURLMcode mc = reactor_->add(r.handle()); mc != CURLM_OK) {
        failed = r.fail(curl_multi_strerror(mc));
      }
    }
    if (failed && on_failed_again_) on_failed_again_(*s, *failed);
  }
  publish_size();
}

void RequestWindow::check_hang(Clock::time_point now) {
  // Before a first answer there is no knowing how long this collector takes.
  if (hang_told_ || !full() || in_flight_ == 0 || longest_.count() == 0) return;
  const auto hung_after = std::max<std::chrono::nanoseconds>(kHungAfter, 4 * longest_);
  for (const auto& slot : slots_) {
    const Slot& s = *slot;
    if (!s.out) continue;
    if (s.request->stage() != Request::Stage::Sent || now - s.started <= hung_after) return;
  }
  hang_told_ = true;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(hung_after).count();
  hang_cause_.assign("no answer to any request in flight within ")
      .append(std::to_string(ms))
      .append(" ms");
  on_hang_(hang_cause_);
  // A flush waiting for room looks again: with the collector hanging, new events wait elsewhere.
  room_.notify();
}

void RequestWindow::limit_connections() {
  if (max_in_flight_ == 1) return;
  // Over plain HTTP, the connections that answered and those being proven: an event never
  // opens one of its own, but for the first.
  const std::size_t n = probing_
                            ? std::max<std::size_t>(reactor_->served_connections() + probes_out_, 1)
                            : size_.connections();
  if (n == connections_limit_) return;
  connections_limit_ = n;
  reactor_->limit_connections(n);
}

void RequestWindow::probe_connections() {
  if (!probing_) return;
  const std::size_t served = reactor_->served_connections();
  // Until one connection has answered there is nothing to grow from: the first is the events'.
  if (served == 0) return;
  const std::size_t want = std::min(size_.size(), in_flight_);
  while (served + probes_out_ < want) {
    Slot* s = nullptr;
    if (!spare_probes_.empty()) {
      s = spare_probes_.back();
      spare_probes_.pop_back();
    } else {
      CURLcode rc = CURLE_OK;
      auto request = make_request(rc, true);
      if (!request) break;
      probes_.push_back(std::make_unique<Slot>());
      s = probes_.back().get();
      s->request = std::move(request);
      s->probe = true;
      curl_easy_setopt(s->request->handle(), CURLOPT_PRIVATE, s);
      spare_probes_.reserve(probes_.size());
    }
    if (s->request->prepare()) {
      spare_probes_.push_back(s);
      break;
    }
    s->started = Clock::now();
    s->out = true;
    ++probes_out_;
    // The limit first, so that libcurl opens the probe's connection.
    limit_connections();
    if (reactor_->add(s->request->handle()) != CURLM_OK) {
      s->out = false;
      --probes_out_;
      spare_probes_.push_back(s);
      break;
    }
  }
  limit_connections();
  watch_ages();
}

void RequestWindow::withdraw_probe(Slot& s) {
  s.out = false;
  --probes_out_;
  // The limit first: a request waiting in libcurl must not take the place of the connection
  // that closes with the probe.
  limit_connections();
  reactor_->remove(s.request->handle());
  spare_probes_.push_back(&s);
}

void RequestWindow::end_probe(Slot& s, const Outcome& outcome) {
  s.out = false;
  --probes_out_;
  spare_probes_.push_back(&s);
  if (std::holds_alternative<HttpResponse>(outcome)) {
    // The reactor has marked its connection served: the requests waiting for one take it.
    size_.served(reactor_->served_connections());
  } else {
    std::size_t serving = 0;
    for (const auto& slot : slots_) {
      if (slot->out && slot->request->stage() == Request::Stage::Sent) ++serving;
    }
    size_.connections_refused(serving, reactor_->served_connections());
  }
  publish_size();
  limit_connections();
}

void RequestWindow::publish_size() { stats_.window.store(size_.size(), std::memory_order_relaxed); }

void RequestWindow::end(Slot& s, const Ending& end) {
  const Clock::time_point now = Clock::now();
  const auto took = now - s.started;
  if (end.signal == WindowSignal::Answered || end.signal == WindowSignal::Refused) {
    if (took > longest_ || now - longest_at_ > std::chrono::seconds(30)) {
      longest_ = took;
      longest_at_ = now;
    }
    // An answer came: a later hang is a new one.
    hang_told_ = false;
  }
  switch (end.signal) {
    case WindowSignal::Answered:
      size_.answered(s.ticket, s.request->first_byte_to_answer(), now);
      size_.served(reactor_->served_connections(), now);
      limit_connections();
      break;
    case WindowSignal::Refused:
      size_.refused(s.ticket);
      break;
    case WindowSignal::PushedBack:
      size_.pushed_back(s.ticket);
      break;
    case WindowSignal::None:
      break;
  }
  publish_size();
  if (!end.held) stats_.record(end.outcome, took);
  if (end.whole_answer || end.signal == WindowSignal::PushedBack) {
    (end.whole_answer ? stats_.last_answer_ns : stats_.last_unreachable_ns)
        .store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  release(s);
  probe_connections();
}

void RequestWindow::release(Slot& s) {
  s.batch = nullptr;
  s.out = false;
  if (s.request->attempted_again()) {
    CURLcode rc = CURLE_OK;
    if (auto fresh = make_request(rc)) {
      curl_easy_setopt(fresh->handle(), CURLOPT_PRIVATE, &s);
      s.request = std::move(fresh);
    }
  }
  spare_slots_.push_back(&s);
  --in_flight_;
  // After the batch's summary: a reader that sees the gauge drop sees the line written.
  stats_.in_flight.store(in_flight_, std::memory_order_release);
  room_.notify();
  if (in_flight_ == 0) drained_.notify();
}

std::size_t RequestWindow::abandon() {
  std::size_t dropped = 0;
  for (auto& probe : probes_) {
    if (probe->out) withdraw_probe(*probe);
  }
  for (auto& s : slots_) {
    if (!s->out) continue;
    reactor_->remove(s->request->handle());
    ++dropped;
    release(*s);
  }
  return dropped;
}

}  // namespace orvane::forward
