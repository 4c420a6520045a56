#pragma once
// The progress log: the key value of every row the service has taken, so a
// later run over the same file skips those rows.
//
// The log is kept serialized: the members before posted_keys and after
// them in memory, the keys in the file itself (keys_text.h). The file is replaced
// whole (temporary file, fsync, rename) only where its shape changes: at
// preparation, and after every batch of a log that has members after
// posted_keys. Otherwise recording a batch costs the batch alone: one
// positioned write of ', "k1", ..., "kn"]}' over the closing "]}" and an
// fdatasync, so the bytes on disk after each batch are those a whole rewrite
// would give. A crash inside that write can cut the file short; the loader
// (log_loader.h) recovers every complete key from such a file.
//
// Beside the log, <log>.rows holds the digest of each key's row as it was
// sent (row_digests.h). It is read with the log, written whole with it at
// preparation (the digests first), and each batch's records are appended
// and synced before the batch's keys reach the log. The digest file's
// heading keeps the log's epochs (log_epoch.h).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "progress_log/append_record.h"
#include "progress_log/keys_text.h"
#include "progress_log/log_epoch.h"
#include "progress_log/log_lock.h"
#include "progress_log/posted_keys.h"
#include "progress_log/row_digests.h"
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
  // another run has it. Before load, and before anything is sent. The
  // run's other files (kept) are never taken for such temporaries.
  void lock(const std::vector<std::string>& kept = {});

  // Reads the file at the path (see log_loader.h for what loads). A log cut
  // inside an append keeps its keys up to where that append began, when the
  // append record says where (append_record.h). A path
  // that exists but cannot be opened or read (no permission, a folder, an
  // I/O error) throws RunExit (status 4) naming the path and the reason.
  // keys_out gets the log's keys, sorted, each with the digest of its row
  // (none given: the log keeps a set of its own); the log looks digests up
  // there until reset().
  Loaded load(PostedKeys* keys_out);

  // How the digest file read with the log: absent (none, or the log itself
  // was absent or unreadable), ok, or damaged (nothing loaded from it).
  RowDigests::Loaded digests_loaded() const { return digests_loaded_; }
  // The digest recorded for key's row; none for a key without one.
  std::optional<std::uint64_t> digest_of(std::string_view key) const;
  // The digest file's path, as shown in messages.
  std::string digest_path_shown() const;

  // The files a log at path keeps beside it, as messages show them: its row
  // digests and its lock file. They stand beside the file a link at path
  // leads to.
  static std::string digest_path_for(const std::string& path);
  // The record of sends beside the log (upload/send_record.h): its path on
  // disk, and as messages show it.
  std::string sends_path() const { return file_path_ + ".sends"; }
  std::string sends_path_shown() const;
  static std::string sends_path_for(const std::string& path);
  // The same for an unreadable record of sends: <log>.sends.unreadable.
  std::string keep_sends_aside() const;
  // The digests of keys already in the log were changed by the caller (in
  // the posted keys): the next save() writes the digest file whole.
  void digests_changed() { digests_in_place_ = false; }
  // Makes the digest records appended so far durable, before the record
  // of sends that also holds them is cleared; false when it cannot.
  bool sync_digests() const;
  static std::string lock_path_for(const std::string& path);

  // Back to {"posted_keys": []}, with no digests; the posted keys are the
  // caller's to clear. The epoch stays.
  void reset();
  // A log started afresh (the answer "d") gets epochs of its own, written
  // at the next save().
  void renew_epochs();
  // After a run whose every send was settled: the next run's sends are new
  // sends. Written in place in the digest file's heading and synced; when
  // it cannot be, the epoch stays, with a line saying so.
  void renew_send_epoch();

  // The send epoch kept in the digest file's heading: read with the log
  // (zeros when the log has none beside it; the log's first epoch when the
  // log cannot be read), made anew by load() when there is no log, and by
  // renew_epochs(). No key hashes it any longer.
  const LogEpoch& send_epoch() const { return send_epoch_; }

  void append_key(std::string_view key);

  // After the service took a batch: appends the digests of its rows (one
  // per key, in order; none given: no digests kept for them) to the digest
  // file, then its keys to the log, so both are complete before the next
  // batch is posted. Throws RunExit (status 4) when the log cannot be
  // written; digests that cannot be are left out, with a line saying so.
  // digests_held_elsewhere: the record of sends (upload/send_record.h)
  // holds the digests durably until sync_digests(), so their append here
  // is not synced on its own.
  void record_batch(const std::vector<std::string>& keys, const VerboseLog& vlog,
                    const std::vector<std::uint64_t>& digests = {}, bool digests_held_elsewhere = false);

  // Replaces the digest file and then the log, each key once with its
  // latest digest; throws RunExit (status 4) when the log cannot be
  // written, with the previous complete log still in place.
  void save();

  // Gives the file at the path a second name beside it, <log>.unreadable
  // (numbered when taken), before it is replaced; returns that name. Throws
  // RunExit (status 4) when it cannot, leaving the file as it is.
  std::string keep_aside() const;
  // The same for the digest file: <log>.rows.unreadable.
  std::string keep_digests_aside() const;

  const std::string& path() const { return path_; }
  std::size_t key_count() const { return key_count_; }
  std::size_t member_count() const { return member_count_; }

  // The file's bytes, as save() writes them.
  std::string text() const;

 private:
  KeysText keys_text() const {
    return {written_.is_open() ? written_.fd() : loaded_.fd(), keys_in_file_, keys_added_};
  }
  void keep_epochs_of_digest_file(bool log_unreadable);
  bool reuse_digest_file();
  bool rewrite_digests_and_keys();
  bool appends_in_place() const { return after_keys_ == "}" && written_.is_open(); }
  void append_to_file(std::size_t first_new_byte);
  void append_digests(const std::vector<std::string>& keys, const std::vector<std::uint64_t>& digests, bool synced);
  void save_log();
  void stop_digests(const std::string& reason);
  std::string digest_path() const { return file_path_ + ".rows"; }
  void written_whole(OpenFile file, std::uint64_t keys_length);
  [[noreturn]] void write_failed(const std::string& reason) const;

  std::string path_;       // as given
  std::string file_path_;  // its real path, for everything done on disk
  bool given_is_link_ = false;
  std::string before_keys_;
  // The keys: bytes of the file as last written (before that, as read),
  // then keys added since.
  OpenFile loaded_;
  FileRange keys_in_file_;
  std::string keys_added_;
  std::string after_keys_;
  std::size_t key_count_ = 0;
  std::size_t member_count_ = 1;
  std::optional<LogLock> lock_;
  std::optional<AppendRecord> append_record_;
  OpenFile written_;            // the file as last saved, for appending
  std::uint64_t file_size_ = 0;  // its length
  bool may_repeat_ = false;      // a key may be in keys_ twice
  PostedKeys own_keys_;
  const PostedKeys* posted_ = nullptr;  // the keys loaded, with their digests
  RowDigests::Loaded digests_loaded_ = RowDigests::Loaded::absent;
  LogEpoch log_epoch_{};
  LogEpoch send_epoch_{};
  bool digests_of_earlier_version_ = false;  // a heading without an epoch: written anew
  std::uint64_t digest_records_ = 0;  // whole records in the digest file as read
  bool digests_in_place_ = false;     // each of them in the place of its key
  OpenFile digest_file_;           // as last saved, for appending
  std::uint64_t digest_size_ = 0;  // its length
};

}  // namespace lodestow
