#pragma once
// One run at a time on a progress log. Two runs on one log would both post
// the same rows and overwrite each other's entries, so a run holds an
// exclusive advisory lock (flock) for its whole length. The lock is on a
// file beside the log, <log>.lock, not on the log itself: the log is
// replaced by rename, and a lock on the replaced file would no longer guard
// the path. The kernel drops the lock when the process ends in any way, so
// a killed run never blocks the next one; the lock file stays behind.
//
// The lock file also holds one number: the log's length before the append
// in progress, written before each append. A kill inside the append (the
// kernel may stop a long write between two pages) can leave part of a batch
// in the log; the next run then keeps the log only up to that length, so
// the batch is sent again whole, as the same request, and a service that
// drops repeated requests drops it. The number is not synced: should a
// power cut lose it, the one found is older, and more rows are sent again,
// never fewer.
#include <cstdint>
#include <optional>
#include <string>

#include "base/atomic_file.h"

namespace lodestow {

class LogLock {
 public:
  // Takes the lock or throws RunExit (status 4): another run holds it, or
  // the lock file cannot be made.
  explicit LogLock(const std::string& log_path);

  // The length recorded by the last run, when there is one.
  std::optional<std::uint64_t> recorded_length() const;
  void record_length(std::uint64_t length);

 private:
  OpenFile file_;
  bool writable_ = true;
};

}  // namespace lodestow
