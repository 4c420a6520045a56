#include "progress_log/log_file_reading.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace lodestow {
namespace {

constexpr std::size_t block_size = 1 << 16;

[[noreturn]] void read_failed() { throw std::system_error(errno, std::generic_category()); }

// The end of the last data before `end`, skipping the holes of a sparse
// file (which read as NUL bytes) without reading them: a file cut by a
// crash can be gigabytes of hole. The system finds data only forwards
// (SEEK_DATA), so this looks back from `end` in steps that double, then
// walks the data it found up to `end`. Where the file system cannot tell
// holes, everything counts as data and `end` comes back.
std::uint64_t end_of_data_before(int fd, std::uint64_t end) {
  for (std::uint64_t step = block_size;; step *= 2) {
    const std::uint64_t from = end > step ? end - step : 0;
    const off_t data = ::lseek(fd, static_cast<off_t>(from), SEEK_DATA);
    if (data < 0 && errno != ENXIO) return end;  // holes unknown here
    if (data >= 0 && static_cast<std::uint64_t>(data) < end) {
      std::uint64_t data_end = end;
      for (off_t at = data; at >= 0 && static_cast<std::uint64_t>(at) < end;) {
        const off_t hole = ::lseek(fd, at, SEEK_HOLE);
        if (hole < 0) return end;
        data_end = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), end);
        if (data_end >= end) break;
        at = ::lseek(fd, hole, SEEK_DATA);
      }
      return data_end;
    }
    if (from == 0) return 0;
  }
}

}  // namespace

std::size_t pread_some(int fd, char* buffer, std::size_t size, off_t at) {
  for (;;) {
    ssize_t got = ::pread(fd, buffer, size, at);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) read_failed();
  }
}

std::string read_prefix(int fd, std::uint64_t length) {
  std::string bytes(static_cast<std::size_t>(length), '\0');
  const std::size_t got = pread_some(fd, bytes.data(), bytes.size(), 0);
  bytes.resize(got);
  return bytes;
}

std::uint64_t length_without_nul_tail(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) read_failed();
  auto end = static_cast<std::uint64_t>(info.st_size);
  std::vector<char> block(block_size);
  while ((end = end_of_data_before(fd, end)) > 0) {
    const std::uint64_t start = end > block_size ? end - block_size : 0;
    const std::size_t want = static_cast<std::size_t>(end - start);
    const std::size_t got = pread_some(fd, block.data(), want, static_cast<off_t>(start));
    if (got < want) return start + got;  // the file shrank while read: judge what is there
    for (std::size_t i = want; i > 0; --i) {
      if (block[i - 1] != '\0') return start + i;
    }
    end = start;
  }
  return 0;
}

}  // namespace lodestow
