#include "upload/staged_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace lodestow {
namespace {

constexpr std::size_t flush_at = std::size_t{64} << 10;

[[noreturn]] void fail_with_errno(int error) { throw StagedFileError(std::strerror(error)); }

std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Unpredictable, so that in a shared folder nobody can take the name first.
// Should the kernel refuse random bytes, a counter and the time still give
// names that differ; the exclusive create keeps it safe either way.
std::string random_suffix() {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  static unsigned counter = 0;
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    bits = (static_cast<std::uint64_t>(::time(nullptr)) << 20) ^ (static_cast<std::uint64_t>(::getpid()) << 8) ^ ++counter;
  }
  std::string suffix;
  for (int i = 0; i < 8; ++i, bits /= alphabet.size()) suffix += alphabet[bits % alphabet.size()];
  return suffix;
}

}  // namespace

StagedFile::StagedFile(std::string path) : path_(std::move(path)) {
  // The mode 0666 is narrowed by the umask, as for any file the user makes.
  for (int attempt = 0; attempt < 100; ++attempt) {
    staged_path_ = path_ + ".tmp-" + random_suffix();
    fd_ = ::open(staged_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ >= 0) return;
    if (errno != EEXIST) fail_with_errno(errno);
  }
  fail_with_errno(EEXIST);
}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(staged_path_.c_str());
}

void StagedFile::write(std::string_view bytes) {
  buffer_.append(bytes);
  if (buffer_.size() >= flush_at) flush();
}

void StagedFile::flush() {
  std::string_view rest = buffer_;
  while (!rest.empty()) {
    ssize_t wrote = ::write(fd_, rest.data(), rest.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      fail_with_errno(errno);
    }
    rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
  buffer_.clear();
}

void StagedFile::commit() {
  flush();
  if (::fsync(fd_) != 0) fail_with_errno(errno);
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail_with_errno(errno);
  if (::rename(staged_path_.c_str(), path_.c_str()) != 0) fail_with_errno(errno);
  committed_ = true;
  int folder = ::open(folder_of(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);  // best effort: some file systems refuse fsync on folders
    ::close(folder);
  }
}

}  // namespace lodestow
