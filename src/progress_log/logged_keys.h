#pragma once
// The keys of a log as the whole-file write puts them down at the start of
// a run: each key once, in the place it was first recorded (a changed row
// sent again adds its key a second time, and a log rewritten night after
// night must not grow), and beside them the digest records in the same
// order, each key with its latest digest (row_digests.h).
#include <cstddef>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "progress_log/row_digests.h"

namespace lodestow {

struct LoggedKeys {
  std::string keys;     // in the log's style, separated by ", "; empty when kept as it was
  std::size_t key_count = 0;
};

// keys_text: the keys part of a log in the log's own style (as ProgressLog
// holds it). may_repeat: whether a key can occur twice; when not, the keys
// text stays as it is (keys is left empty) and only the records are made.
// The digest file's bytes, heading and records, go to digest_file as they
// are made, so they are never all in memory at once. Throws FileWriteError.
LoggedKeys rewrite_logged_keys(std::string_view keys_text, std::size_t key_count, bool may_repeat,
                               const RowDigests& digests, StagedFile& digest_file);

}  // namespace lodestow
