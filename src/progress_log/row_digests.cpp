#include "progress_log/row_digests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <system_error>

#include "base/atomic_file.h"
#include "progress_log/log_file_reading.h"

namespace lodestow {
namespace {

void put_word(std::string& out, std::uint64_t word) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((word >> (8 * i)) & 0xff));
}

// Used only where the machine is not little-endian.
[[maybe_unused]] std::uint64_t get_word(const char* bytes) {
  std::uint64_t word = 0;
  for (int i = 0; i < 8; ++i) word |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  return word;
}

}  // namespace

void append_digest_record(std::string& out, DigestRecord record) {
  put_word(out, record.key_hash);
  put_word(out, record.digest);
}

void append_digest_records(std::string& out, const std::vector<DigestRecord>& records) {
  out.reserve(out.size() + records.size() * digest_record_size);
  for (const DigestRecord& record : records) append_digest_record(out, record);
}

std::string digest_file_bytes(const std::vector<DigestRecord>& records) {
  std::string out(digest_file_heading);
  append_digest_records(out, records);
  return out;
}

RowDigests::Loaded RowDigests::load(const std::string& path, std::size_t log_entries) {
  clear();
  OpenFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.is_open()) return errno == ENOENT || errno == ENOTDIR ? Loaded::absent : Loaded::damaged;
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode)) return Loaded::damaged;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size < digest_file_heading.size()) return Loaded::damaged;
  const std::uint64_t whole_records = (size - digest_file_heading.size()) / digest_record_size;
  const std::size_t counted = static_cast<std::size_t>(std::min<std::uint64_t>(whole_records, log_entries));
  // The records are read straight into place; on a big-endian machine
  // each word is then put in its order.
  static_assert(sizeof(DigestRecord) == digest_record_size);
  auto read_records = [&](std::vector<DigestRecord>& records) {
    records.resize(counted);
    const std::size_t bytes = counted * digest_record_size;
    if (pread_some(file.fd(), reinterpret_cast<char*>(records.data()), bytes,
                   static_cast<off_t>(digest_file_heading.size())) != bytes) {
      return false;
    }
    if constexpr (std::endian::native != std::endian::little) {
      for (DigestRecord& record : records) {
        const auto* raw = reinterpret_cast<const char*>(&record);
        record = {get_word(raw), get_word(raw + 8)};
      }
    }
    return true;
  };
  std::vector<DigestRecord> records;
  std::vector<DigestRecord> in_file_order;
  try {
    char heading[digest_record_size];
    if (pread_some(file.fd(), heading, sizeof heading, 0) != sizeof heading ||
        std::string_view(heading, sizeof heading) != digest_file_heading) {
      return Loaded::damaged;
    }
    if (!read_records(records)) return Loaded::damaged;
    // A key recorded twice (sent again for a changed row, until the next
    // whole-file write) must keep its later digest. The in-place sort keeps
    // no order among equal hashes, so the records are then read once more,
    // in file order: a stable sort would always need a second copy.
    if (has_repeated_hash(records) && !read_records(in_file_order)) return Loaded::damaged;
  } catch (const std::system_error&) {
    return Loaded::damaged;
  }
  assign(std::move(records), in_file_order);
  return Loaded::ok;
}

bool RowDigests::has_repeated_hash(std::vector<DigestRecord>& records) {
  std::sort(records.begin(), records.end(),
            [](const DigestRecord& a, const DigestRecord& b) { return a.key_hash < b.key_hash; });
  for (std::size_t i = 1; i < records.size(); ++i) {
    if (records[i].key_hash == records[i - 1].key_hash) return true;
  }
  return false;
}

void RowDigests::assign(std::vector<DigestRecord> records, const std::vector<DigestRecord>& in_file_order) {
  auto by_hash = [](const DigestRecord& a, const DigestRecord& b) { return a.key_hash < b.key_hash; };
  if (!std::is_sorted(records.begin(), records.end(), by_hash)) std::sort(records.begin(), records.end(), by_hash);
  records.erase(std::unique(records.begin(), records.end(),
                            [](const DigestRecord& a, const DigestRecord& b) { return a.key_hash == b.key_hash; }),
                records.end());
  // Each key's latest record: the last one in file order.
  for (const DigestRecord& record : in_file_order) {
    std::lower_bound(records.begin(), records.end(), record, by_hash)->digest = record.digest;
  }
  std::erase_if(records, [](const DigestRecord& record) { return record.digest == 0; });
  records.shrink_to_fit();
  sorted_ = std::move(records);

  // About four records a bucket: one cache line to look through.
  const std::size_t buckets = std::bit_ceil(std::max<std::size_t>(sorted_.size() / 4, 1));
  shift_ = 64 - std::countr_zero(buckets);
  bucket_starts_.assign(buckets + 1, 0);
  std::size_t at = 0;
  for (std::size_t bucket = 0; bucket < buckets; ++bucket) {
    bucket_starts_[bucket] = static_cast<std::uint32_t>(at);
    while (at < sorted_.size() && (shift_ == 64 ? 0 : sorted_[at].key_hash >> shift_) == bucket) ++at;
  }
  bucket_starts_[buckets] = static_cast<std::uint32_t>(sorted_.size());
}

std::optional<std::uint64_t> RowDigests::digest_of(std::uint64_t key_hash) const {
  if (sorted_.empty()) return std::nullopt;
  const std::size_t bucket = shift_ == 64 ? 0 : static_cast<std::size_t>(key_hash >> shift_);
  for (std::uint32_t i = bucket_starts_[bucket]; i < bucket_starts_[bucket + 1]; ++i) {
    if (sorted_[i].key_hash == key_hash) return sorted_[i].digest;
  }
  return std::nullopt;
}

void RowDigests::clear() {
  sorted_.clear();
  sorted_.shrink_to_fit();
  bucket_starts_.clear();
  bucket_starts_.shrink_to_fit();
  shift_ = 64;
}

}  // namespace lodestow
