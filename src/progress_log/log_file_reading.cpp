#include "progress_log/log_file_reading.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace lodestow {
namespace {

constexpr std::size_t block_size = 1 << 16;

[[noreturn]] void read_failed() { throw std::system_error(errno, std::generic_category()); }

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
  while (end > 0) {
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
