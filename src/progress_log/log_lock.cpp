#include "progress_log/log_lock.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/run_exit.h"

namespace lodestow {

namespace {

// A lock file that others may open is a lock they may take, and hold to
// block every run on the log: it is made for its owner alone, and one that
// an older run made readable to others is closed to them.
void make_private(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) ::fchmod(fd, 0600);
}

}  // namespace

LogLock::LogLock(const std::string& log_path, const std::string& shown_path) {
  const std::string lock_path = lock_path_of(log_path);
  // O_NOFOLLOW: a link at the lock file's name is refused, not written through.
  file_ = OpenFile(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  int error = file_.is_open() ? 0 : errno;
  if (file_.is_open()) make_private(file_.fd());
  if (error == EACCES) {
    // Someone else's lock file in a shared folder: a lock needs only reading.
    file_ = OpenFile(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    writable_ = false;
  }
  if (!file_.is_open()) {
    throw RunExit(exit_status::log_write, fmt::format("Could not write the progress log {}: its lock file {}: {}",
                                                      shown_path, lock_path, std::strerror(error)));
  }
  while (::flock(file_.fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      throw RunExit(exit_status::log_write, fmt::format("Another run is using the progress log {}.", shown_path));
    }
    throw RunExit(exit_status::log_write, fmt::format("Could not lock the progress log {}: its lock file {}: {}",
                                                      shown_path, lock_path, std::strerror(errno)));
  }
}

}  // namespace lodestow
