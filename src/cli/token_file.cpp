#include "cli/token_file.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/console_messages.h"
#include "base/interrupt.h"
#include "base/run_exit.h"
#include "base/token_preview.h"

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

// Reads up to the first LF, which is not kept. A pipe or FIFO (a secret
// handed over as `--token-file <(pass show corvane)`) is read as it comes:
// its writer may not have opened it yet, or be slow to write, and a signal
// that asks the run to end ends the wait.
std::string first_line(int fd, bool wait_for_writer, std::string_view what) {
  std::string line;
  char buffer[4096];
  for (;;) {
    if (interrupt_requested() || (wait_for_writer && !wait_until_readable(fd))) {
      throw RunExit(exit_status::interrupted, "Aborted.");
    }
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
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

// A path in a folder that exists is shown whole; anything else that opens
// no file may be the token itself.
std::string shown_path(const std::string& path) {
  struct stat folder {};
  const auto slash = path.rfind('/');
  if (slash != std::string::npos && ::stat(slash == 0 ? "/" : path.substr(0, slash).c_str(), &folder) == 0 &&
      S_ISDIR(folder.st_mode)) {
    return path;
  }
  const std::string preview = token_preview(path);
  return preview.size() - 3 < path.size() ? preview : path;
}

}  // namespace

std::string read_token_file(const std::string& path, std::string_view source) {
  // O_NONBLOCK: a FIFO opens at once, writer or none; the wait for one
  // is in first_line, where a signal can end it.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) {
    const int error = errno;
    cannot_read(fmt::format("{} {}", source, shown_path(path)), error);
  }
  const std::string what = fmt::format("{} {}", source, path);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) cannot_read(what, errno);
  if (S_ISDIR(info.st_mode)) cannot_read(what, EISDIR);
  warn_when_others_may_read(file.get(), path);
  std::string token = first_line(file.get(), !S_ISREG(info.st_mode), what);
  // An editor on Windows may begin the file with a byte-order mark.
  constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
  if (token.starts_with(byte_order_mark)) token.erase(0, byte_order_mark.size());
  // A file saved with Windows line ends: CRLF is a line end like LF.
  if (!token.empty() && token.back() == '\r') token.pop_back();
  if (token.empty()) {
    throw RunExit(exit_status::usage, fmt::format("Usage error: {} holds no token: its first line is empty.", what));
  }
  return token;
}

}  // namespace lodestow
