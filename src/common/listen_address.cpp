/*
 * Splits a listen address into host and port, by the closing bracket or else by the last colon,
 * and checks that the host is present and the port fits 16 bits.
 */
#include "common/listen_address.hpp"

#include "common/decimal.hpp"

namespace orvane {

Result<ListenAddress> parse_listen_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return Error("expected [IPV6]:PORT");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return Error("expected ADDR:PORT");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // "::1:80" splits into "::1" and "80", but could also be one whole address, so brackets are
    // required.
    if (host.find(':') != std::string_view::npos) {
      return Error("an IPv6 address goes between brackets: [ADDR]:PORT");
    }
  }
  if (host.empty()) return Error("the address is missing");
  const auto number = decimal::parse<std::uint16_t>(port);
  if (!number) return Error("the port must be a number from 0 to 65535");
  return ListenAddress{std::string(host), number.value};
}

}  // namespace orvane
