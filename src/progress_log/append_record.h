#pragma once
// Where the append in progress began. A kill inside an append to the
// progress log (the kernel may stop a long write between two pages) can
// leave part of a batch in the log; the next run then keeps the log only up
// to that length, so the batch is sent again whole, as the same request,
// and a service that drops repeated requests drops it.
//
// The record is one number, the log's length before the append, written
// and synced before each append into the log's lock file (log_lock.h),
// which only the run holding the lock writes. Synced, because a power cut
// can keep part of an append (the file system writes its pages in any
// order) and lose an unsynced record: the log would then keep the first
// keys of a batch, and its other rows would go again in another batch.
#include <cstdint>
#include <optional>

#include "progress_log/log_lock.h"

namespace lodestow {

class AppendRecord {
 public:
  // Kept in the lock file of `lock`, which must stay open while this is used.
  explicit AppendRecord(const LogLock& lock) : fd_(lock.fd()), writable_(lock.writable()) {}

  // The length recorded by the last run, when there is one.
  std::optional<std::uint64_t> recorded_length() const;
  void record_length(std::uint64_t length);

 private:
  int fd_;
  bool writable_;
};

}  // namespace lodestow
