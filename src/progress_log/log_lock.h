#pragma once
// One run at a time on a progress log. Two runs on one log would both post
// the same rows and overwrite each other's entries, so a run holds an
// exclusive advisory lock (flock) for its whole length. The lock is on a
// file beside the log, <log>.lock, not on the log itself: the log is
// replaced by rename, and a lock on the replaced file would no longer guard
// the path. The kernel drops the lock when the process ends in any way, so
// a killed run never blocks the next one; the lock file stays behind. It is
// made with mode 0600 (no other user can open it, and so none can hold the
// lock) and never through a link.
// Its content is the append record (append_record.h).
#include <string>

#include "base/atomic_file.h"

namespace lodestow {

// The lock file of the log at log_path: <log>.lock.
inline std::string lock_path_of(const std::string& log_path) { return log_path + ".lock"; }

class LogLock {
 public:
  // Takes the lock for the log at log_path (its real path, so that every
  // spelling of one log takes one lock) or throws RunExit (status 4):
  // another run holds it, or the lock file cannot be made. Messages name the
  // log as shown_path, the path the user gave.
  LogLock(const std::string& log_path, const std::string& shown_path);
  explicit LogLock(const std::string& log_path) : LogLock(log_path, log_path) {}

  // The lock file, for the append record kept in it; writable() is false
  // for someone else's lock file in a shared folder, which can be locked
  // but not written.
  int fd() const { return file_.fd(); }
  bool writable() const { return writable_; }

 private:
  OpenFile file_;
  bool writable_ = true;
};

}  // namespace lodestow
