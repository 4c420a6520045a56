#pragma once
// The progress log: the key value of every row the service has taken, so a
// later run over the same file skips those rows.
//
// The file is rewritten whole after every batch. To keep a rewrite down to
// the cost of writing its bytes, the log is kept in memory already
// serialized: the members before posted_keys, the keys (extended per batch),
// and the members after them. Members other than posted_keys are written
// back unchanged and in their order.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "upload/key_set.h"
#include "upload/verbose_log.h"

namespace lodestow {

class ProgressLog {
 public:
  enum class Loaded { absent, ok, unreadable };

  explicit ProgressLog(std::string path);

  // Reads the file at the path. Anything but a JSON object whose posted_keys
  // is an array of strings is unreadable, and leaves the log empty.
  Loaded load(KeySet* keys_out);

  // Back to {"posted_keys": []}.
  void reset();

  void append_key(std::string_view key);

  // After the service took a batch: appends its keys and rewrites the file,
  // so the file is complete before the next batch is posted.
  void record_batch(const std::vector<std::string>& keys, const VerboseLog& vlog);

  // Replaces the file with the log; throws RunExit (status 4) on failure,
  // with the previous complete file still in place.
  void save() const;

  const std::string& path() const { return path_; }
  std::size_t key_count() const { return key_count_; }
  std::size_t member_count() const { return member_count_; }

  // The file's bytes, as save() writes them.
  std::string text() const;

 private:
  std::vector<std::string_view> pieces() const;

  std::string path_;
  std::string before_keys_;
  std::string keys_;
  std::string after_keys_;
  std::size_t key_count_ = 0;
  std::size_t member_count_ = 1;
};

}  // namespace lodestow
