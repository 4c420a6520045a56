/*
 * Repeats write or pwrite, dropping from the front of the buffer what each call took, until it is
 * empty or a call fails.
 */
#include "base/whole_write.h"

#include <unistd.h>

#include <cerrno>

namespace lodestow {

int write_whole(int fd, std::string_view bytes, std::optional<off_t> offset) noexcept {
  while (!bytes.empty()) {
    const ssize_t wrote = offset ? ::pwrite(fd, bytes.data(), bytes.size(), *offset)
                                 : ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return errno;
    // Without this, a call that makes no progress would be repeated forever.
    if (wrote == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
    if (offset) *offset += wrote;
  }
  return 0;
}

}  // namespace lodestow
