#pragma once
// The set of key values a run holds: every key seen while checking the file,
// and every key already in the progress log. Files reach millions of rows,
// so this is the run's largest piece of memory and sits on the path of every
// row. It is a flat open-addressing table over one buffer of key bytes: no
// allocation per key, lookups that touch one slot in the common case, and a
// teardown that frees two blocks instead of millions. The table asks for
// huge pages: lookups land at random places in it, and with small pages
// nearly every one would also miss the TLB.
//
// A set may keep a note of a fixed size with every key (where the check
// first saw it), stored in the same buffer just before the key's bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lodestow {

class KeySet {
 public:
  KeySet() = default;
  explicit KeySet(std::size_t note_bytes) : note_bytes_(note_bytes) {}
  KeySet(KeySet&& other) noexcept;
  KeySet& operator=(KeySet&& other) noexcept;
  KeySet(const KeySet&) = delete;
  KeySet& operator=(const KeySet&) = delete;
  ~KeySet();

  // Adds key; false when it was already there.
  bool insert(std::string_view key) { return insert(key, hash_of(key)); }
  bool insert(std::string_view key, std::uint64_t hash);
  // With notes: note holds exactly note_bytes; it is kept only when key is new.
  bool insert(std::string_view key, std::uint64_t hash, std::string_view note);
  // The note kept with key; empty when key is not in the set.
  std::string_view note_of(std::string_view key) const;

  // Lookups land at random places in a table far larger than the caches: a
  // caller that knows its next key early can have its slot fetched while it
  // does other work, then insert with the same hash.
  static std::uint64_t hash_of(std::string_view key);
  void prefetch(std::uint64_t hash) const {
    if (slot_count_ != 0) __builtin_prefetch(&slots_[hash & (slot_count_ - 1)]);
  }
  bool contains(std::string_view key) const;

  // Makes room for this many keys at once, so the table is not rebuilt
  // again and again as it fills (and for their bytes, when it holds keys
  // already to measure them by).
  void reserve(std::size_t keys);
  // The same, and room for this many bytes of keys: the key bytes then
  // never move to a larger block, which for a moment holds both.
  void reserve(std::size_t keys, std::size_t key_bytes) {
    reserve(keys);
    if (key_bytes > bytes_.capacity()) bytes_.reserve(key_bytes);
  }

  std::size_t size() const { return count_; }
  // Memory held: the key bytes and the table.
  std::size_t memory_bytes() const { return bytes_.capacity() + slot_count_ * sizeof(Slot); }
  bool empty() const { return count_ == 0; }
  void clear();

  // Same keys, whatever the order they were added in.
  friend bool operator==(const KeySet& a, const KeySet& b);

 private:
  struct Slot {
    std::uint64_t end;     // 1 + offset just past the key in bytes_; 0 when unused
    std::uint32_t length;
    std::uint32_t tag;     // upper bits of the hash, to skip most comparisons
  };

  std::string_view key_at(const Slot& slot) const {
    return {bytes_.data() + (slot.end - 1 - slot.length), slot.length};
  }
  // The slot holding key, or the empty slot where it would go.
  std::size_t find_slot(std::string_view key, std::uint64_t hash) const;
  void rebuild(std::size_t slot_count);
  void release_slots();

  std::string bytes_;
  Slot* slots_ = nullptr;
  std::size_t slot_count_ = 0;  // a power of two, or 0
  std::size_t count_ = 0;
  std::size_t note_bytes_ = 0;
};

}  // namespace lodestow
