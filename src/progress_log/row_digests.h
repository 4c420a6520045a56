#pragma once
// The row digests beside the progress log, <log>.rows: for each key the
// log holds, the digest of the row as it was sent (upload/row_digest.h), so
// a resumed run can tell a changed row from one it sent before. The log's
// own bytes stay as they are; other tools read it.
//
// The file: a 16-byte heading, then one 16-byte record per entry of the
// log, in the log's order: the key's stable hash (base/stable_hash.h) and
// the digest (0: none known), both little-endian. A batch's records are
// written and synced before its keys are appended to the log, so the file
// holds at least the log's entries; records beyond them belong to a batch
// the log never got (a kill between the two writes) and do not count, nor
// does a record cut short. Records are matched to keys by the key's hash,
// so a log cut back or edited by hand can only lose digests (its keys then
// count as unchanged, as before this file existed), never give a key
// another key's digest. Of two records for one key the later wins.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lodestow {

struct DigestRecord {
  std::uint64_t key_hash = 0;
  std::uint64_t digest = 0;
};

inline constexpr std::string_view digest_file_heading = "lodestow rows 1\n";
inline constexpr std::size_t digest_record_size = 16;
static_assert(digest_file_heading.size() == digest_record_size);

// The file's bytes for these records, heading included.
std::string digest_file_bytes(const std::vector<DigestRecord>& records);
// The bytes of records appended to the file.
void append_digest_records(std::string& out, const std::vector<DigestRecord>& records);
void append_digest_record(std::string& out, DigestRecord record);

// The digests in force, looked up by key hash.
class RowDigests {
 public:
  enum class Loaded { absent, ok, damaged };

  // Reads the file at path, counting its first log_entries records at most.
  // A file that is not a digest file, or cannot be read, is damaged: it
  // loads nothing.
  Loaded load(const std::string& path, std::size_t log_entries);

  std::optional<std::uint64_t> digest_of(std::uint64_t key_hash) const;
  std::size_t size() const { return sorted_.size(); }
  void clear();

  // Takes records (in any order) and, when a key may have more than one,
  // all of them again in file order: the later of two for a key wins.
  void assign(std::vector<DigestRecord> records, const std::vector<DigestRecord>& in_file_order = {});

 private:
  // Sorts records by key hash; whether a hash is there twice.
  static bool has_repeated_hash(std::vector<DigestRecord>& records);

  std::vector<DigestRecord> sorted_;  // by key hash, one per key
  // sorted_ split by the hash's top bits: bucket b is
  // [bucket_starts_[b], bucket_starts_[b + 1]), about four records each.
  std::vector<std::uint32_t> bucket_starts_;
  int shift_ = 64;
};

}  // namespace lodestow
