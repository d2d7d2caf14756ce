#include "forward/forwarder.hpp"

#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "forward/engine.hpp"
#include "forward/gate_url.hpp"

// The forwarder's public face: how it is built and what the batching loop and the stop call.
namespace orvane::forward {
namespace {

Error build_failure(std::string_view text) {
  return Error(std::string("libcurl client build failed: ").append(text));
}

}  // namespace

Forwarder::Forwarder(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
Forwarder::Forwarder(Forwarder&&) noexcept = default;
Forwarder& Forwarder::operator=(Forwarder&&) noexcept = default;
Forwarder::~Forwarder() = default;

Result<Forwarder> Forwarder::new_(const asio::any_io_executor& executor, std::string gate_url,
                                  std::string hmac_secret, ForwarderOptions options) {
  // Once per process, before the first handle; later calls see the first result.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return build_failure(curl_easy_strerror(global));

  auto key = SigningKey::new_(hmac_secret);
  if (!key) return build_failure(describe(key.error()));
  // Files not read yet (start-up reads them first) are read here: connections take them from
  // what was read, never from the paths.
  if (!options.tls.material && (options.tls.ca_file || options.tls.client_cert)) {
    auto read = check_tls_files(options.tls);
    if (!read) return std::move(read).error();
  }

  // The URL is parsed once here, strictly: without a scheme libcurl would guess "http" and send
  // the event somewhere. A URL that does not parse is not an error yet; every request made with
  // it fails instead. The base URL must parse on its own too: libcurl skips the slashes after
  // the scheme, so "http://" followed by "/kernel-event" reads as a host named "kernel-event".
  RequestWindow::Setup setup{.max_in_flight = options.max_in_flight,
                             .adaptive = options.adaptive,
                             .tls = options.tls,
                             .key = std::move(key).value(),
                             .on_block = options.on_block};
  const std::string endpoint = event_endpoint_url(gate_url);
  setup.url.reset(curl_url());
  if (!setup.url) return build_failure(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  CURLUcode uc = curl_url_set(setup.url.get(), CURLUPART_URL, gate_url.c_str(), 0);
  if (uc == CURLUE_OK) uc = curl_url_set(setup.url.get(), CURLUPART_URL, endpoint.c_str(), 0);
  const std::optional<std::string_view> problem = gate_url_problem(gate_url);
  if (uc != CURLUE_OK || problem) {
    setup.url.reset();
    setup.url_error = std::string(curl_easy_strerror(CURLE_URL_MALFORMAT))
                          .append(": ")
                          .append(uc != CURLUE_OK ? curl_url_strerror(uc) : *problem);
  } else {
    char* scheme = nullptr;
    if (curl_url_get(setup.url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      setup.https = std::string_view(scheme) == "https";
    }
    curl_free(scheme);
  }

  auto engine = std::make_shared<Engine>(executor, std::move(gate_url), std::move(setup), options);
  Engine& e = *engine;
  const std::weak_ptr<Engine> weak = engine;
  auto reactor =
      CurlReactor::make(executor, e.window.max_in_flight(), [weak](CURL* handle, CURLcode rc) {
        if (const auto self = weak.lock()) self->done(handle, rc);
      });
  if (!reactor) return build_failure(reactor.error().message());
  // The first request now, so a client that cannot be built fails here.
  if (Status attached = e.window.attach(std::move(*reactor), weak); !attached) {
    return build_failure(attached.error().message());
  }
  e.hold.on_try(weak, [&e] { e.try_collector(); });
  if (e.hold.enabled()) {
    // Requests that cannot end would take every new event with them: new events wait instead.
    e.window.on_hang([&e](std::string_view cause) { e.hold.hung(cause); });
  }

  return Forwarder(std::move(engine));
}

asio::awaitable<Status> Forwarder::flush() {
  Engine& e = *engine_;
  if (buffer_.empty()) co_return Status{};
  // Held events go out ahead of newer ones.
  while (e.sending_hold) co_await e.hold_sent.wait(asio::use_awaitable);
  RequestWindow& w = e.window;
  // Take the whole batch without copying events; the pending list gets a spent batch's storage
  // back.
  Batch& b = w.take_batch();
  std::swap(b.events, buffer_);
  w.flushing = &b;
  const std::uint64_t abandons = e.abandons;
  while (b.next < b.events.size()) {
    if (e.hold.holding()) {
      // The collector cannot be reached: nothing is tried but the outage's own tries.
      for (; b.next < b.events.size(); ++b.next) {
        event::EbpfEvent& held = b.events[b.next];
        // No room: handled as without a hold, with the outage's cause as the failure.
        if (!e.hold.keep_new(held)) w.fail_alone(held, b.counters, e.hold.cause());
      }
      w.batch_step(b);
      break;
    }
    while (w.full() && !e.hold.holding()) {
      co_await w.room().wait(asio::use_awaitable);
      if (e.abandons != abandons) co_return Status{};
    }
    if (e.hold.holding()) continue;
    const std::size_t index = b.next++;
    if (Status sent = w.send(b, index); !sent) {
      w.flushing = nullptr;
      b.summary = false;
      b.next = b.events.size();
      w.batch_step(b);
      co_return std::move(sent).error().context("serialize event");
    }
  }
  w.flushing = nullptr;
  // Strictly sequential: the flush ends with its batch. With a window, it ends once the window
  // has room again, so that a full window keeps the loop from taking events. While the collector
  // cannot be reached, nothing waits for the try that is out.
  const auto busy = [&w] { return w.max_in_flight() == 1 ? w.in_flight() >= 1 : w.full(); };
  while (!e.hold.holding() && busy()) {
    co_await w.room().wait(asio::use_awaitable);
    if (e.abandons != abandons) co_return Status{};
  }
  co_return Status{};
}

asio::awaitable<void> Forwarder::idle() {
  while (!engine_->idle()) co_await engine_->window.drained().wait(asio::use_awaitable);
}

std::size_t Forwarder::in_flight() const { return engine_->window.in_flight(); }

std::uint64_t Forwarder::answered() const { return engine_->window.answered(); }

Ended Forwarder::ended() const { return engine_->stats->ended(); }

std::size_t Forwarder::abandon() {
  Engine& e = *engine_;
  std::size_t dropped = buffer_.size() + e.hold.abandon();
  buffer_.clear();
  dropped += e.window.abandon();
  ++e.abandons;
  e.window.room().notify();
  if (e.sending_hold) {
    e.sending_hold = false;
    e.hold_sent.notify();
  }
  e.window.drained().notify();
  return dropped;
}

const std::string& Forwarder::gate_url() const { return engine_->gate_url; }

const ForwardStats& Forwarder::stats() const { return *engine_->stats; }

}  // namespace orvane::forward
