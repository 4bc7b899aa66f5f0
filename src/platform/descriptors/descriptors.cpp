/*
 * Raises and reads the soft limit on open files; nothing is cached, so limit() asks the system on
 * each call.
 */
#include "platform/descriptors/descriptors.h"

#include <sys/resource.h>

#include <cstdint>

#include "log/log.h"
#include "util/os_error.h"

namespace platform::descriptors {

void raise_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  const rlim_t before = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  // A refusal is only logged: the process goes on with the limit it had.
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
    logging::warn("tavrelunequenvale_lib", "could not raise the open file limit",
                  {{"limit", static_cast<std::uint64_t>(before)}, {"error", util::last_os_error()}});
}

std::size_t limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1'024;
  // Unlimited becomes the largest size_t, so comparisons against it still work.
  if (lim.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(-1);
  return static_cast<std::size_t>(lim.rlim_cur);
}

}  // namespace platform::descriptors
