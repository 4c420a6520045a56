#include "progress_log/row_digests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/atomic_file.h"
#include "progress_log/log_file_reading.h"

namespace lodestow {
namespace {

void put_word(std::string& out, std::uint64_t word) {
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  char bytes[sizeof word];
  std::memcpy(bytes, &word, sizeof word);
  out.append(bytes, sizeof bytes);
}

// Used only where the machine is not little-endian.
[[maybe_unused]] std::uint64_t get_word(const char* bytes) {
  std::uint64_t word = 0;
  for (int i = 0; i < 8; ++i) word |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  return word;
}

}  // namespace

std::string digest_file_heading(const LogEpoch& log_epoch, const LogEpoch& send_epoch) {
  std::string out(digest_file_mark);
  out.append(reinterpret_cast<const char*>(log_epoch.data()), log_epoch.size());
  out.append(reinterpret_cast<const char*>(send_epoch.data()), send_epoch.size());
  return out;
}

void append_digest_record(std::string& out, DigestRecord record) {
  put_word(out, record.key_hash);
  put_word(out, record.digest);
}

namespace {

// The digest file, read a block of records at a time.
class RecordReader {
 public:
  // Opens path; absent or damaged when it cannot be used.
  RowDigests::Loaded open(const std::string& path) {
    file_ = OpenFile(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file_.is_open()) {
      return errno == ENOENT || errno == ENOTDIR ? RowDigests::Loaded::absent : RowDigests::Loaded::damaged;
    }
    struct stat info {};
    if (::fstat(file_.fd(), &info) != 0 || !S_ISREG(info.st_mode)) return RowDigests::Loaded::damaged;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    char heading[digest_heading_size];
    const std::size_t got = size < digest_file_mark.size() ? 0 : pread_some(file_.fd(), heading, sizeof heading, 0);
    const std::string_view mark(heading, std::min(got, digest_file_mark.size()));
    if (mark == digest_file_mark && got == digest_heading_size) {
      std::memcpy(heading_.log_epoch.data(), heading + digest_file_mark.size(), heading_.log_epoch.size());
      std::memcpy(heading_.send_epoch.data(), heading + send_epoch_offset, heading_.send_epoch.size());
      records_begin_ = digest_heading_size;
    } else if (mark == digest_file_mark_without_epoch) {
      heading_.earlier_version = true;
      records_begin_ = digest_file_mark_without_epoch.size();
    } else {
      return RowDigests::Loaded::damaged;
    }
    records_ = (size - records_begin_) / digest_record_size;
    return RowDigests::Loaded::ok;
  }

  const RowDigests::Heading& heading() const { return heading_; }

  // Calls visit(index, record) for the first `count` records at most, in
  // file order. False when they cannot all be read.
  std::uint64_t records() const { return records_; }

  template <typename Visit>
  bool for_each(std::size_t count, Visit visit) {
    const std::size_t total = static_cast<std::size_t>(std::min<std::uint64_t>(records_, count));
    // The records are read straight into place; on a big-endian machine
    // each word is then put in its order.
    static_assert(sizeof(DigestRecord) == digest_record_size);
    std::vector<DigestRecord> block(std::min<std::size_t>(total, 1 << 16));
    for (std::size_t first = 0; first < total; first += block.size()) {
      const std::size_t n = std::min(block.size(), total - first);
      const std::size_t bytes = n * digest_record_size;
      const auto at = static_cast<off_t>(records_begin_ + first * digest_record_size);
      if (pread_some(file_.fd(), reinterpret_cast<char*>(block.data()), bytes, at) != bytes) return false;
      for (std::size_t i = 0; i < n; ++i) {
        DigestRecord record = block[i];
        if constexpr (std::endian::native != std::endian::little) {
          const auto* raw = reinterpret_cast<const char*>(&block[i]);
          record = {get_word(raw), get_word(raw + 8)};
        }
        visit(first + i, record);
      }
    }
    return true;
  }

 private:
  OpenFile file_;
  RowDigests::Heading heading_;
  std::uint64_t records_begin_ = 0;
  std::uint64_t records_ = 0;
};

}  // namespace

RowDigests::Loaded RowDigests::attach(const std::string& path, PostedKeys& keys, std::uint64_t& records_in_file,
                                      std::vector<DigestRecord>& unplaced) {
  RecordReader reader;
  records_in_file = 0;
  unplaced.clear();
  if (Loaded opened = reader.open(path); opened != Loaded::ok) return opened;
  records_in_file = reader.records();
  PostedKeys::Entry* entries = keys.entries();
  // Past this many, an edited log's keys lose their digests rather than
  // the run holding a second copy of the file.
  constexpr std::size_t max_unplaced = std::size_t{1} << 16;
  auto give = [&](std::size_t index, DigestRecord record) {
    if (record.key_hash == entries[index].key.high) {
      entries[index].digest = record.digest;
    } else if (record.digest != 0 && unplaced.size() < max_unplaced) {
      unplaced.push_back(record);
    }
  };
  try {
    if (reader.for_each(keys.entry_count(), give)) return Loaded::ok;
  } catch (const std::system_error&) {
  }
  // What was given came from a file that cannot be read whole.
  for (std::size_t i = 0; i < keys.entry_count(); ++i) entries[i].digest = 0;
  unplaced.clear();
  return Loaded::damaged;
}

std::optional<RowDigests::Heading> RowDigests::heading(const std::string& path) {
  RecordReader reader;
  try {
    if (reader.open(path) == Loaded::ok) return reader.heading();
  } catch (const std::system_error&) {
  }
  return std::nullopt;
}

void RowDigests::place_by_hash(const std::vector<DigestRecord>& unplaced, PostedKeys& keys) {
  // Latest first: an earlier record for a key finds its digest given.
  for (auto record = unplaced.rbegin(); record != unplaced.rend(); ++record) {
    keys.set_digest(record->key_hash, record->digest, /*only_where_none=*/true);
  }
}

void RowDigests::set_latest(const std::string& path, std::size_t log_entries,
                            const std::vector<std::uint64_t>& repeated, PostedKeys& keys) {
  RecordReader reader;
  if (repeated.empty() || reader.open(path) != Loaded::ok) return;
  std::vector<std::uint64_t> latest(repeated.size(), 0);
  auto note = [&](std::size_t, DigestRecord record) {
    auto at = std::lower_bound(repeated.begin(), repeated.end(), record.key_hash);
    if (at != repeated.end() && *at == record.key_hash) latest[static_cast<std::size_t>(at - repeated.begin())] = record.digest;
  };
  try {
    if (!reader.for_each(log_entries, note)) return;
  } catch (const std::system_error&) {
    return;
  }
  for (std::size_t i = 0; i < repeated.size(); ++i) keys.set_digest(repeated[i], latest[i]);
}

}  // namespace lodestow
