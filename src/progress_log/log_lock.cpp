#include "progress_log/log_lock.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/run_exit.h"

namespace lodestow {

LogLock::LogLock(const std::string& log_path, const std::string& shown_path) {
  const std::string lock_path = log_path + ".lock";
  file_ = OpenFile(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
  int error = file_.is_open() ? 0 : errno;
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
