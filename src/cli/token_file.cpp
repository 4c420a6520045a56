#include "cli/token_file.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/console_messages.h"
#include "base/run_exit.h"

namespace lodestow {
namespace {

// No token is this long; a file without a line end within it is not a token file.
constexpr std::size_t longest_first_line = 64 * 1024;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void cannot_read(std::string_view what, int error) {
  throw RunExit(exit_status::usage, fmt::format("Usage error: cannot read {}: {}", what, std::strerror(error)));
}

void warn_when_others_may_read(int fd, const std::string& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || (info.st_mode & (S_IRWXG | S_IRWXO)) == 0) return;
  print_notice(fmt::format("Warning: the token file {} has group or world access (mode {:04o}); permissions "
                           "should be u=rw (0600) or less.",
                           path, info.st_mode & 07777));
}

// Reads up to the first LF, which is not kept.
std::string first_line(int fd, std::string_view what) {
  std::string line;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) cannot_read(what, errno);
    if (got == 0) return line;
    std::string_view piece(buffer, static_cast<std::size_t>(got));
    const auto end = piece.find('\n');
    line.append(piece.substr(0, end));
    if (line.size() > longest_first_line) {
      throw RunExit(exit_status::usage,
                    fmt::format("Usage error: the first line of {} is longer than {} bytes; it holds no token.", what,
                                longest_first_line));
    }
    if (end != std::string_view::npos) return line;
  }
}

}  // namespace

std::string read_token_file(const std::string& path, std::string_view what) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) cannot_read(what, errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) cannot_read(what, errno);
  if (S_ISDIR(info.st_mode)) cannot_read(what, EISDIR);
  warn_when_others_may_read(file.get(), path);
  std::string token = first_line(file.get(), what);
  // A file saved with Windows line ends: CRLF is a line end like LF.
  if (!token.empty() && token.back() == '\r') token.pop_back();
  if (token.empty()) {
    throw RunExit(exit_status::usage, fmt::format("Usage error: {} holds no token: its first line is empty.", what));
  }
  return token;
}

}  // namespace lodestow
