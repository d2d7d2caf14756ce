/*
 * Lifts the process's own soft descriptor limit to its hard one, which needs no privilege.
 */
#include "service/limits.hpp"

#include <sys/resource.h>

namespace orvane::service {

void raise_open_files_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace orvane::service
