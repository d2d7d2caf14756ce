#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "event/ebpf_event.hpp"

namespace orvane::forward {

// Writes the collector's JSON body for `event` into `out`, replacing what it held (its capacity
// is kept, so a reused buffer does not allocate once it is large enough). Members keep a fixed
// order, optional members without a value are left out, and nothing follows the closing brace:
// these exact bytes are what gets signed. A string that is not valid UTF-8 is an error, and `out`
// is then left empty.
Status encode_event_body(const event::EbpfEvent& event, std::string& out);

}  // namespace orvane::forward
