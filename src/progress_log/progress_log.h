#pragma once
// The progress log: the key value of every row the service has taken, so a
// later run over the same file skips those rows.
//
// The log is kept in memory already serialized: the members before
// posted_keys, the keys, and the members after them. The file is replaced
// whole (temporary file, fsync, rename) only where its shape changes: at
// preparation, and after every batch of a log that has members after
// posted_keys. Otherwise recording a batch costs the batch alone: one
// positioned write of ', "k1", ..., "kn"]}' over the closing "]}" and an
// fdatasync, so the bytes on disk after each batch are those a whole rewrite
// would give. A crash inside that write can cut the file short; the loader
// (log_loader.h) recovers every complete key from such a file.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "csv/key_set.h"
#include "progress_log/append_record.h"
#include "progress_log/log_lock.h"
#include "base/verbose_log.h"

namespace lodestow {

class ProgressLog {
 public:
  // cut_short: the file ended inside its list of keys; its complete keys
  // were loaded. unreadable: anything else that is not a log; nothing loaded.
  enum class Loaded { absent, ok, cut_short, unreadable };

  // path as the user gave it, for messages. The file itself, its lock file,
  // its append record, its temporary files and the copies of an unreadable
  // log are found through the path's real path (base/file_path.h), worked
  // out once, here: a log reached through a link is written through it, and
  // two spellings of one log share one lock.
  explicit ProgressLog(std::string path);

  // Takes the log for this run (see log_lock.h) and removes the temporary
  // files that killed runs left beside it; throws RunExit (status 4) when
  // another run has it. Before load, and before anything is sent.
  void lock();

  // Reads the file at the path (see log_loader.h for what loads). A log cut
  // inside an append keeps its keys up to where that append began, when the
  // append record says where (append_record.h). A path
  // that exists but cannot be opened or read (no permission, a folder, an
  // I/O error) throws RunExit (status 4) naming the path and the reason.
  Loaded load(KeySet* keys_out);

  // Back to {"posted_keys": []}.
  void reset();

  void append_key(std::string_view key);

  // After the service took a batch: appends its keys to the file, so the
  // file is complete before the next batch is posted. Throws RunExit
  // (status 4) when the file cannot be written.
  void record_batch(const std::vector<std::string>& keys, const VerboseLog& vlog);

  // Replaces the file with the log; throws RunExit (status 4) on failure,
  // with the previous complete file still in place.
  void save();

  // Gives the file at the path a second name beside it, <log>.unreadable
  // (numbered when taken), before it is replaced; returns that name. Throws
  // RunExit (status 4) when it cannot, leaving the file as it is.
  std::string keep_aside() const;

  const std::string& path() const { return path_; }
  std::size_t key_count() const { return key_count_; }
  std::size_t member_count() const { return member_count_; }

  // The file's bytes, as save() writes them.
  std::string text() const;

 private:
  std::vector<std::string_view> pieces() const;
  bool appends_in_place() const { return after_keys_ == "}" && written_.is_open(); }
  void append_to_file(std::size_t first_new_key);
  [[noreturn]] void write_failed(int error) const;

  std::string path_;       // as given
  std::string file_path_;  // its real path, for everything done on disk
  bool given_is_link_ = false;
  std::string before_keys_;
  std::string keys_;
  std::string after_keys_;
  std::size_t key_count_ = 0;
  std::size_t member_count_ = 1;
  std::optional<LogLock> lock_;
  std::optional<AppendRecord> append_record_;
  OpenFile written_;            // the file as last saved, for appending
  std::uint64_t file_size_ = 0;  // its length
};

}  // namespace lodestow
