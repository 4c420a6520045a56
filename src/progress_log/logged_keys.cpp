/*
 * Walks the keys text once and writes a digest record for each key it keeps and, when a log file
 * is given, the key itself, so records and keys follow the same order.
 */
#include "progress_log/logged_keys.h"

#include <cstdint>
#include <vector>

#include "base/stable_hash.h"

namespace lodestow {

LoggedKeys rewrite_logged_keys(const KeysText& text, std::size_t key_count, const PostedKeys* posted,
                               const RowDigests::Heading& heading, StagedFile& digest_file, StagedFile* log_file) {
  LoggedKeys out;
  digest_file.write(digest_file_heading(heading.log_epoch, heading.send_epoch));
  std::string record;
  auto put_record = [&](std::string_view key, const PostedKeys::Entry* entry) {
    record.clear();
    append_digest_record(record, {stable_hash(key), entry != nullptr ? entry->digest : 0});
    digest_file.write(record);
  };
  auto put_key = [&](std::string_view written) {
    // After the first failed write the log file gets no more keys, while the digest records go on.
    if (out.log_error) return;
    try {
      if (out.key_count > 1) log_file->write(", ");
      log_file->write(written);
      // key_count already includes this key, so two keys of 4 written bytes give 4 + 2 + 4 = 10.
      out.keys_length += written.size() + (out.key_count > 1 ? 2 : 0);
    } catch (const FileWriteError& error) {
      out.log_error = error.what();
    }
  };
  // Which keys were written already: a bit for each key of the set.
  std::vector<bool> written_already(log_file != nullptr && posted != nullptr ? posted->size() : 0);
  for_each_logged_key(text, [&](std::string_view written, std::string_view key) {
    const PostedKeys::Entry* entry = posted != nullptr ? posted->find(key) : nullptr;
    if (log_file != nullptr) {
      // A key that posted lacks has no index to mark, so its repeats are all written.
      if (entry != nullptr) {
        const std::size_t index = posted->index_of(entry);
        if (written_already[index]) return;
        written_already[index] = true;
      }
      ++out.key_count;
      put_key(written);
    }
    put_record(key, entry);
  });
  if (log_file == nullptr) out.key_count = key_count;
  return out;
}

}  // namespace lodestow
