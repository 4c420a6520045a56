#pragma once
// The keys of the progress log as a resumed run looks them up: for each key
// a 128-bit fingerprint and the digest of its row as it was last sent, 24
// bytes a key and none of the key's bytes, since logs reach tens of millions
// of keys. A row is skipped only when its key's fingerprint is in the set.
// Two different keys share a 128-bit fingerprint with a chance of about
// n^2 / 2^129: about 10^-23 for a hundred million keys, far below the chance
// of the machine itself miscounting, so a fingerprint match stands for the
// key.
//
// The set is filled in the log's order while the log is read (add), given
// the digests of the file beside the log by position (row_digests.h), and
// then sorted once (sort): lookups then search a sorted array. A small
// directory, an offset for every run of 128 to 255 entries (at most a byte
// per sixteen keys), takes a lookup straight to its run, and the
// fingerprints are spread evenly enough within it for a guess by position
// to land within a few entries: one or two cache misses a lookup rather
// than one for every step of a search over the whole array. The array is
// mapped memory that grows by remapping its pages, so filling it never
// holds two copies, and room asked for but never written costs no memory.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace lodestow {

struct KeyFingerprint {
  std::uint64_t high = 0;  // the key's stable hash (base/stable_hash.h), as the digest file has it
  std::uint64_t low = 0;
  friend bool operator==(const KeyFingerprint&, const KeyFingerprint&) = default;
};

KeyFingerprint fingerprint_of(std::string_view key);

class PostedKeys {
 public:
  struct Entry {
    KeyFingerprint key;
    std::uint64_t digest = 0;  // 0: none known
  };

  PostedKeys() = default;
  PostedKeys(PostedKeys&& other) noexcept;
  PostedKeys& operator=(PostedKeys&& other) noexcept;
  PostedKeys(const PostedKeys&) = delete;
  PostedKeys& operator=(const PostedKeys&) = delete;
  ~PostedKeys();

  // Filling, in the log's order; a key may come more than once.
  void add(std::string_view key) { add(fingerprint_of(key)); }
  void add(KeyFingerprint key);
  // The entries in the order they were added, until sort().
  Entry* entries() { return entries_; }
  std::size_t entry_count() const { return count_; }

  // Sorts the entries and keeps each key once. Returns the high halves of
  // the keys that were added more than once, sorted: their digest is left
  // 0, for the caller to set to the latest (set_digest).
  std::vector<std::uint64_t> sort();
  // After sort(): gives every key whose fingerprint's high half is high
  // this digest (only_where_none: those without one).
  void set_digest(std::uint64_t high, std::uint64_t digest, bool only_where_none = false);

  // After sort(): the key's entry, or none when the key was not added.
  const Entry* find(std::string_view key) const { return find(fingerprint_of(key)); }
  const Entry* find(KeyFingerprint key) const;
  // After sort(): asks for the memory find(key) will read first, so that a
  // caller with several keys to look up waits on their cache misses at once.
  void prefetch(const KeyFingerprint& key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The entry's place among the sorted entries, from 0 to size() - 1.
  std::size_t index_of(const Entry* entry) const { return static_cast<std::size_t>(entry - entries_); }

  // Distinct keys, once sorted.
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void clear();

 private:
  void release();
  void make_room(std::size_t entries);
  void make_directory();
  std::size_t run_of(std::uint64_t high) const {
    return directory_bits_ == 0 ? 0 : static_cast<std::size_t>(high >> (64 - directory_bits_));
  }
  const Entry* find_in(std::size_t low, std::size_t high, const KeyFingerprint& key) const;
  // Where in its run, [low, high) with low < high, a search for key starts.
  const Entry* guess_in(std::size_t low, std::size_t high, const KeyFingerprint& key) const;

  Entry* entries_ = nullptr;
  std::size_t count_ = 0;
  std::size_t mapped_bytes_ = 0;
  // After sort(): the entries whose high half starts with the bits b are
  // [directory_[b], directory_[b + 1]).
  std::vector<std::size_t> directory_;
  int directory_bits_ = 0;
};

}  // namespace lodestow
