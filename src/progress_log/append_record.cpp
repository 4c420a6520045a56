#include "progress_log/append_record.h"

#include <fmt/core.h>
#include <unistd.h>

#include <charconv>

#include "base/whole_write.h"

namespace lodestow {

std::optional<std::uint64_t> AppendRecord::recorded_length() const {
  char text[32] = {};
  const ssize_t got = ::pread(fd_, text, sizeof text - 1, 0);
  if (got <= 0) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(text, text + got, length);
  if (error != std::errc() || end == text || *end != '\n') return std::nullopt;
  return length;
}

void AppendRecord::record_length(std::uint64_t length) {
  if (!writable_) return;  // someone else's lock file: a cut log keeps all its complete keys
  // Fixed width, so a newer number always covers an older one whole.
  const std::string text = fmt::format("{:020}\n", length);
  // A failed write leaves an older number or none: a cut log then keeps
  // fewer keys than it could, or all its complete keys; the upload goes on.
  // Synced before the append begins: after a power cut the append may have
  // reached the disk in part while a record not yet written back did not,
  // and the log would then keep the first keys of a batch the service took
  // whole, and send the rest again in another batch, under another key.
  if (write_whole(fd_, text, 0) == 0) ::fdatasync(fd_);
}

}  // namespace lodestow
