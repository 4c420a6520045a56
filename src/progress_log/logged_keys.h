#pragma once
// The keys of a log as the whole-file write puts them down at the start of
// a run: each key once, in the place it was first recorded (a changed row
// sent again adds its key a second time, and a log rewritten night after
// night must not grow), and beside them the digest records in the same
// order, each key with its latest digest (row_digests.h).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/atomic_file.h"
#include "progress_log/keys_text.h"
#include "progress_log/posted_keys.h"
#include "progress_log/row_digests.h"

namespace lodestow {

struct LoggedKeys {
  std::size_t key_count = 0;
  std::uint64_t keys_length = 0;          // the bytes of keys text written to log_file
  std::optional<std::string> log_error;  // why log_file could not be written
};

// Writes the digest file's bytes, heading (with its epochs) and records, to digest_file, a
// record for each key of text (posted: the log's keys with their digests;
// none: no digests known). With log_file, the keys are also written there,
// each once (a key that may be there twice is kept where it comes first);
// a failure to write it is given back, not thrown. Throws FileWriteError
// when digest_file cannot be written, std::system_error when text cannot be
// read.
LoggedKeys rewrite_logged_keys(const KeysText& text, std::size_t key_count, const PostedKeys* posted,
                               const RowDigests::Heading& heading, StagedFile& digest_file, StagedFile* log_file);

}  // namespace lodestow
