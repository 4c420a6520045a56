#include "progress_log/logged_keys.h"

#include <bit>
#include <cstdint>
#include <vector>

#include "base/stable_hash.h"
#include "progress_log/log_json.h"

namespace lodestow {
namespace {

// Which key hashes were met, in 8 bytes a key. Two keys of one hash (about
// one chance in 10^7 in a log of a million keys) would keep only the first:
// the other key's row is then sent again, never wrongly skipped.
class SeenHashes {
 public:
  explicit SeenHashes(std::size_t expected) : slots_(std::bit_ceil(std::max<std::size_t>(expected * 2, 16)), 0) {}

  // False when hash was met before.
  bool insert(std::uint64_t hash) {
    if (hash == 0) hash = 1;  // 0 marks an empty slot
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      if (slots_[at] == hash) return false;
      if (slots_[at] == 0) {
        slots_[at] = hash;
        return true;
      }
    }
  }

 private:
  std::vector<std::uint64_t> slots_;
};

// Calls visit(written, key) for each key: written as in the text, with its
// quotes, and the key itself.
template <typename Visit>
void for_each_key(std::string_view text, Visit visit) {
  std::string unescaped;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = at + 1;
    bool escaped = false;
    while (end < text.size() && text[end] != '"') {
      if (text[end] == '\\') {
        escaped = true;
        ++end;
      }
      ++end;
    }
    const std::string_view written = text.substr(at, end + 1 - at);
    const std::string_view inner = written.substr(1, written.size() - 2);
    if (escaped && read_log_string(inner, unescaped)) {
      visit(written, std::string_view(unescaped));
    } else {
      visit(written, inner);
    }
    at = end + 1 + 2;  // past the closing quote and ", "
  }
}

}  // namespace

LoggedKeys rewrite_logged_keys(std::string_view keys_text, std::size_t key_count, bool may_repeat,
                               const RowDigests& digests, StagedFile& digest_file) {
  LoggedKeys out;
  digest_file.write(digest_file_heading);
  std::string record;
  auto put_record = [&](std::uint64_t hash) {
    record.clear();
    append_digest_record(record, {hash, digests.digest_of(hash).value_or(0)});
    digest_file.write(record);
  };
  if (!may_repeat) {
    out.key_count = key_count;
    for_each_key(keys_text, [&](std::string_view, std::string_view key) { put_record(stable_hash(key)); });
    return out;
  }
  SeenHashes seen(key_count);
  out.keys.reserve(keys_text.size());
  for_each_key(keys_text, [&](std::string_view written, std::string_view key) {
    const std::uint64_t hash = stable_hash(key);
    if (!seen.insert(hash)) return;
    if (out.key_count > 0) out.keys += ", ";
    out.keys += written;
    ++out.key_count;
    put_record(hash);
  });
  return out;
}

}  // namespace lodestow
