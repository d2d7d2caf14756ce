#pragma once

namespace orvane::service {

// Raises the soft limit of open descriptors to the hard one (systemd's default soft limit is
// 1024, low for a process that holds rings, links and connections). Failing leaves it as it was.
void raise_open_files_limit();

}  // namespace orvane::service
