#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace orvane {

// Where a server listens: a host (a name or an address, IPv6 without its brackets) and a port.
struct ListenAddress {
  std::string host;
  std::uint16_t port = 0;
};

// Reads "ADDR:PORT" or "[IPV6]:PORT"; port 0 means any free port. Only the form is checked:
// whether the host exists is known when binding.
Result<ListenAddress> parse_listen_address(std::string_view text);

}  // namespace orvane
