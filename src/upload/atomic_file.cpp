/*
 * Writes the pieces to a temporary file beside the target, then renames it into place and hands
 * back the still open descriptor. TemporaryFile owns the name and descriptor until committed()
 * gives the descriptor away; any exception before that unlinks the file. System call failures up
 * to the rename become FileWriteError, while those on the folder afterwards are ignored.
 */
#include "upload/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lodestow {
namespace {

// "logs/a" gives "logs", "a" gives "." and "/a" gives "/", where the plain substr would give an
// empty path.
std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Takes errno by value, so the unlink and close during unwinding cannot change the reason
// reported.
[[noreturn]] void fail_with_errno(int error) { throw FileWriteError(std::strerror(error)); }

void write_all(int fd, const std::vector<std::string_view>& pieces) {
  for (std::string_view piece : pieces) {
    while (!piece.empty()) {
      ssize_t wrote = ::write(fd, piece.data(), piece.size());
      if (wrote < 0) {
        if (errno == EINTR) continue;
        fail_with_errno(errno);
      }
      // write may take only part of a piece; the loop goes on with the rest.
      piece.remove_prefix(static_cast<std::size_t>(wrote));
    }
  }
}

// The bits a new file gets from open(..., 0666) under the process's umask.
// umask can only be read by setting it; this happens once, before the first
// file is written.
mode_t default_file_mode() {
  static const mode_t mode = [] {
    mode_t mask = ::umask(0);
    ::umask(mask);
    // A umask of 022 gives 0644.
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

mode_t mode_for(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return info.st_mode & 07777;
  return default_file_mode();
}

class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& path) : path_(path + std::string(temporary_infix) + "XXXXXX") {
    // mkostemp fills in the six X's inside path_ itself, so path_ is then the real name to rename
    // or unlink.
    file_ = OpenFile(::mkostemp(path_.data(), O_CLOEXEC));
    if (!file_.is_open()) fail_with_errno(errno);
  }
  ~TemporaryFile() {
    if (!committed_) ::unlink(path_.c_str());
  }
  int fd() const { return file_.fd(); }
  const std::string& path() const { return path_; }
  OpenFile committed() {
    committed_ = true;
    return std::move(file_);
  }

 private:
  std::string path_;
  OpenFile file_;
  bool committed_ = false;
};

}  // namespace

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

OpenFile replace_file_atomically(const std::string& path, const std::vector<std::string_view>& pieces) {
  TemporaryFile file(path);
  // Done before any content is written, and while path still names the old file whose mode is
  // copied.
  if (::fchmod(file.fd(), mode_for(path)) != 0) fail_with_errno(errno);
  write_all(file.fd(), pieces);
  if (::fsync(file.fd()) != 0) fail_with_errno(errno);
  if (::rename(file.path().c_str(), path.c_str()) != 0) fail_with_errno(errno);
  // The temporary name is gone after the rename, so the destructor must no longer unlink it.
  OpenFile written = file.committed();
  int folder = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);  // best effort: some file systems refuse fsync on folders
    ::close(folder);
  }
  return written;
}

void remove_stale_temporaries(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + std::string(temporary_infix);
  DIR* folder = ::opendir(folder_of(path).c_str());
  if (folder == nullptr) return;  // nothing to tidy, or the log's own errors come later
  while (const dirent* entry = ::readdir(folder)) {
    std::string_view name = entry->d_name;
    // For "logs/run.log" the prefix is "run.log.tmp.", 12 characters, so only names of 18 match.
    if (name.size() == prefix.size() + 6 && name.starts_with(prefix)) ::unlinkat(::dirfd(folder), entry->d_name, 0);
  }
  ::closedir(folder);
}

}  // namespace lodestow
