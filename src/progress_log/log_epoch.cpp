/*
 * Fills an epoch from the kernel's random source, asking again until all its bytes are there.
 */
#include "progress_log/log_epoch.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace lodestow {

LogEpoch new_log_epoch() {
  LogEpoch epoch{};
  std::size_t filled = 0;
  while (filled < epoch.size()) {
    const ssize_t got = ::getrandom(epoch.data() + filled, epoch.size() - filled, 0);
    // A signal can interrupt the call; filled has not moved, so the same bytes are asked for
    // again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::generic_category(), "getrandom");
    filled += static_cast<std::size_t>(got);
  }
  return epoch;
}

}  // namespace lodestow
