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

std::uint64_t get_word(const char* bytes) {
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
  std::vector<DigestRecord> records;
  try {
    char heading[digest_record_size];
    if (pread_some(file.fd(), heading, sizeof heading, 0) != sizeof heading ||
        std::string_view(heading, sizeof heading) != digest_file_heading) {
      return Loaded::damaged;
    }
    records.reserve(counted);
    constexpr std::size_t block_records = 4096;
    std::string block(block_records * digest_record_size, '\0');
    for (std::size_t done = 0; done < counted;) {
      const std::size_t want = std::min(block_records, counted - done);
      const auto at = static_cast<off_t>(digest_file_heading.size() + done * digest_record_size);
      if (pread_some(file.fd(), block.data(), want * digest_record_size, at) != want * digest_record_size) {
        return Loaded::damaged;
      }
      for (std::size_t i = 0; i < want; ++i) {
        const char* record = block.data() + i * digest_record_size;
        records.push_back({get_word(record), get_word(record + 8)});
      }
      done += want;
    }
  } catch (const std::system_error&) {
    return Loaded::damaged;
  }
  assign(std::move(records));
  return Loaded::ok;
}

void RowDigests::assign(std::vector<DigestRecord> records) {
  // A stable sort keeps a key's records in file order; the last one stays.
  std::stable_sort(records.begin(), records.end(),
                   [](const DigestRecord& a, const DigestRecord& b) { return a.key_hash < b.key_hash; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const bool last_of_key = i + 1 == records.size() || records[i + 1].key_hash != records[i].key_hash;
    if (last_of_key && records[i].digest != 0) records[kept++] = records[i];
  }
  records.resize(kept);
  records.shrink_to_fit();
  sorted_ = std::move(records);

  const std::size_t buckets = std::bit_ceil(std::max<std::size_t>(sorted_.size(), 1));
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
