#include "progress_log/log_loader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "progress_log/general_log_reader.h"
#include "progress_log/log_file_reading.h"
#include "progress_log/written_log_reader.h"

namespace lodestow {

LoadedLog load_log(int fd, PostedKeys* keys_out, std::uint64_t length_cap) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw std::system_error(errno, std::generic_category());
  const std::uint64_t content = length_without_nul_tail(fd);
  // No writer of ours leaves a log without content: its first write is a
  // whole file put in place by rename.
  if (content == 0) return LoadedLog{};
  const std::uint64_t length = std::min(content, length_cap);
  const bool nul_tail = length < static_cast<std::uint64_t>(info.st_size);

  LoadedLog log;
  if (!load_written_log(fd, length, keys_out, log)) {
    if (keys_out != nullptr) keys_out->clear();
    log = load_general_log(fd, length, keys_out);
  }
  if (log.outcome == LoadedLog::Outcome::ok && nul_tail) log.outcome = LoadedLog::Outcome::cut_short;
  return log;
}

}  // namespace lodestow
