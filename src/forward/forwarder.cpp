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
  Engine::Setup setup{.window = {.max_in_flight = options.max_in_flight,
                                 .adaptive = options.adaptive,
                                 .tls = options.tls},
                      .key = std::move(key).value(),
                      .on_block = options.on_block};
  RequestWindow::Setup& w = setup.window;
  const std::string endpoint = event_endpoint_url(gate_url);
  w.url.reset(curl_url());
  if (!w.url) return build_failure(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  CURLUcode uc = curl_url_set(w.url.get(), CURLUPART_URL, gate_url.c_str(), 0);
  if (uc == CURLUE_OK) uc = curl_url_set(w.url.get(), CURLUPART_URL, endpoint.c_str(), 0);
  const std::optional<std::string_view> problem = gate_url_problem(gate_url);
  if (uc != CURLUE_OK || problem) {
    w.url.reset();
    w.url_error = std::string(curl_easy_strerror(CURLE_URL_MALFORMAT))
                      .append(": ")
                      .append(uc != CURLUE_OK ? curl_url_strerror(uc) : *problem);
  } else {
    char* scheme = nullptr;
    if (curl_url_get(w.url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      w.https = std::string_view(scheme) == "https";
    }
    curl_free(scheme);
  }

  auto engine = Engine::make(executor, std::move(gate_url), std::move(setup), options);
  if (!engine) return build_failure(engine.error().message());
  return Forwarder(std::move(engine).value());
}

asio::awaitable<Status> Forwarder::flush() {
  if (buffer_.empty()) co_return Status{};
  co_return co_await engine_->flush(buffer_);
}

asio::awaitable<void> Forwarder::idle() { co_await engine_->idle(); }

std::size_t Forwarder::in_flight() const { return engine_->in_flight(); }

Ended Forwarder::ended() const { return engine_->stats().ended(); }

std::size_t Forwarder::abandon() {
  const std::size_t dropped = buffer_.size() + engine_->abandon();
  buffer_.clear();
  return dropped;
}

const std::string& Forwarder::gate_url() const { return engine_->gate_url(); }

const ForwardStats& Forwarder::stats() const { return engine_->stats(); }

}  // namespace orvane::forward
