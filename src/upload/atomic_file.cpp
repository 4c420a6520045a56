#include "upload/atomic_file.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lodestow {
namespace {

std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

[[noreturn]] void fail_with_errno(int error) { throw FileWriteError(std::strerror(error)); }

void write_all(int fd, const std::vector<std::string_view>& pieces) {
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      ssize_t wrote = ::write(fd, piece.data(), piece.size());
      if (wrote < 0) {
        if (errno == EINTR) continue;
        fail_with_errno(errno);
      }
      piece.remove_prefix(static_cast<std::size_t>(wrote));
    }
  }
}

class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0) fail_with_errno(errno);
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  void close_or_throw() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail_with_errno(errno);
  }
  void committed() { committed_ = true; }

 private:
  std::string path_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace

void replace_file_atomically(const std::string& path, const std::vector<std::string_view>& pieces) {
  const std::string temporary = path + ".tmp";
  TemporaryFile file(temporary);
  write_all(file.fd(), pieces);
  if (::fsync(file.fd()) != 0) fail_with_errno(errno);
  file.close_or_throw();
  if (::rename(temporary.c_str(), path.c_str()) != 0) fail_with_errno(errno);
  file.committed();
  int folder = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);  // best effort: some file systems refuse fsync on folders
    ::close(folder);
  }
}

}  // namespace lodestow
