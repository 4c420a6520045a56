#include "base/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/file_path.h"
#include "base/same_file.h"
#include "base/whole_write.h"

namespace lodestow {
namespace {

[[noreturn]] void fail_with_errno(int error) { throw FileWriteError(std::strerror(error)); }

constexpr std::size_t flush_at = std::size_t{64} << 10;

void write_all(int fd, std::string_view bytes) {
  if (const int error = write_whole(fd, bytes)) fail_with_errno(error);
}

// The bits a new file gets from open(..., 0666) under the process's umask.
// umask can only be read by setting it; this happens once, before the first
// file is written.
mode_t default_file_mode() {
  static const mode_t mode = [] {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

mode_t mode_for(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return info.st_mode & 07777;
  return default_file_mode();
}

// Only what mkostemp makes: the prefix and six letters or digits. A name
// with anything else after the prefix ("export.tmp.v2.csv") is a file of
// its own.
bool is_temporary_name(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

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

StagedFile::StagedFile(std::string path)
    : path_(std::move(path)), staged_path_(path_ + std::string(temporary_infix) + "XXXXXX") {
  // mkostemp: a fresh name, created with O_EXCL, so nothing already there
  // (a FIFO, a link, another user's file) is opened in its place.
  file_ = OpenFile(::mkostemp(staged_path_.data(), O_CLOEXEC));
  if (!file_.is_open()) fail_with_errno(errno);
  if (::fchmod(file_.fd(), mode_for(path_)) != 0) {
    const int error = errno;
    ::unlink(staged_path_.c_str());
    fail_with_errno(error);
  }
}

StagedFile::~StagedFile() {
  if (!committed_) ::unlink(staged_path_.c_str());
}

void StagedFile::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() < flush_at) {
    buffer_.append(bytes);
    return;
  }
  flush();
  write_all(file_.fd(), bytes);  // large pieces go out without a copy
}

void StagedFile::flush() {
  write_all(file_.fd(), buffer_);
  buffer_.clear();
}

OpenFile StagedFile::commit() {
  flush();
  if (::fsync(file_.fd()) != 0) fail_with_errno(errno);
  if (::rename(staged_path_.c_str(), path_.c_str()) != 0) fail_with_errno(errno);
  committed_ = true;
  sync_folder_of(path_);
  return std::move(file_);
}

void sync_folder_of(const std::string& path) {
  OpenFile folder(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.is_open()) ::fsync(folder.fd());
}

OpenFile replace_file_atomically(const std::string& path, const std::vector<std::string_view>& pieces) {
  StagedFile file(path);
  for (std::string_view piece : pieces) file.write(piece);
  return file.commit();
}

void remove_stale_temporaries(const std::string& path, const std::vector<std::string>& kept) {
  const auto slash = path.rfind('/');
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + std::string(temporary_infix);
  const std::string folder_path = folder_of(path);
  DIR* folder = ::opendir(folder_path.c_str());
  if (folder == nullptr) return;  // nothing to tidy, or the log's own errors come later
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (!is_temporary_name(name, prefix)) continue;
    // A file of the run that merely looks like a temporary is its input or output, never litter.
    const std::string full = folder_path + "/" + std::string(name);
    if (std::any_of(kept.begin(), kept.end(), [&](const std::string& k) { return names_same_file(full, k); })) {
      continue;
    }
    ::unlinkat(::dirfd(folder), entry->d_name, 0);
  }
  ::closedir(folder);
}

}  // namespace lodestow
