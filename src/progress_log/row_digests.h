#pragma once
// The row digests beside the progress log, <log>.rows: for each key the
// log holds, the digest of the row as it was sent (upload/row_digest.h), so
// a resumed run can tell a changed row from one it sent before. The log's
// own bytes stay as they are; other tools read it.
//
// The file: a 48-byte heading ("lodestow rows 2\n", the log's epoch and
// its send epoch, log_epoch.h), then one 16-byte record per entry of the
// log, in the log's order: the key's stable hash (base/stable_hash.h) and
// the digest (0: none known), both little-endian. A batch's records are
// written and synced before its keys are appended to the log, so the file
// holds at least the log's entries; records beyond them belong to a batch
// the log never got (a kill between the two writes) and do not count, nor
// does a record cut short. A record counts for the key in its place when
// it holds that key's hash; one that does not (a log edited by hand) counts
// for the key whose hash it holds. So a log cut back or edited can only lose
// digests (its keys then count as unchanged, as before this file existed),
// never give a key another key's digest. Of two records for one key the
// later wins. A file of an earlier version opens with the 16 bytes
// "lodestow rows 1\n" alone: its epoch counts as zeros, and it is read as
// ever and written anew in today's form at the next start.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "progress_log/log_epoch.h"
#include "progress_log/posted_keys.h"

namespace lodestow {

struct DigestRecord {
  std::uint64_t key_hash = 0;
  std::uint64_t digest = 0;
};

inline constexpr std::string_view digest_file_mark = "lodestow rows 2\n";
inline constexpr std::string_view digest_file_mark_without_epoch = "lodestow rows 1\n";
inline constexpr std::size_t digest_record_size = 16;
// The mark and the two epochs.
inline constexpr std::size_t send_epoch_offset = digest_file_mark.size() + LogEpoch{}.size();
inline constexpr std::size_t digest_heading_size = send_epoch_offset + LogEpoch{}.size();
static_assert(digest_file_mark.size() == digest_record_size && digest_heading_size % digest_record_size == 0);

std::string digest_file_heading(const LogEpoch& log_epoch, const LogEpoch& send_epoch);
void append_digest_record(std::string& out, DigestRecord record);

// Reading the file into the posted keys of the log it lies beside.
struct RowDigests {
  enum class Loaded { absent, ok, damaged };

  // Gives each entry of keys, still in the log's order (before sort), the
  // digest of the record in its place, when that record is for its key (the
  // key's hash matches); records beyond the entries do not count. A file
  // that is not a digest file, or cannot be read, is damaged: it gives none.
  // records_in_file: how many whole records the file holds. unplaced: the
  // records, in file order, that hold a digest for another key than the
  // one in their place (a log edited by hand), for place_by_hash; at most
  // a bounded number of them, beyond which they give none.
  static Loaded attach(const std::string& path, PostedKeys& keys, std::uint64_t& records_in_file,
                       std::vector<DigestRecord>& unplaced);

  struct Heading {
    LogEpoch log_epoch{};  // zeros for a file of an earlier version
    LogEpoch send_epoch{};
    bool earlier_version = false;
  };
  // The heading of the file at path; none when there is no file or no
  // heading to read, whatever its records.
  static std::optional<Heading> heading(const std::string& path);

  // After sort: gives the keys that got no digest by place the digest of
  // the last unplaced record for them.
  static void place_by_hash(const std::vector<DigestRecord>& unplaced, PostedKeys& keys);

  // For the keys the log holds more than once (repeated: their hashes, from
  // PostedKeys::sort), the digest of the last record for each among the
  // first log_entries records: the row as it was last sent.
  static void set_latest(const std::string& path, std::size_t log_entries, const std::vector<std::uint64_t>& repeated,
                         PostedKeys& keys);
};

}  // namespace lodestow
