#pragma once
// What the duplicate check remembers of every key seen so far, without the
// key's bytes: files reach a hundred million rows, and holding their keys
// would take gigabytes. Each key leaves a 64-bit hash, of which the top 3
// bits choose one of 8 segments and the next 36 are kept as its
// fingerprint, beside the block of rows in which it was first seen. A slot
// is 8 bytes; a segment is kept at most 80% full and grows by half on its
// own, where it stands (more of its address space used, nothing copied), so the set
// holds at most about 15.5 bytes per key plus a constant. The address space
// set aside for a segment is twice what it uses; one that outgrows it has its
// pages moved, not copied, to a space twice as large. Segments ask for
// huge pages: lookups land at random places in them, and with small pages
// nearly every one would also miss the TLB.
//
// Two keys may share a fingerprint. A match is therefore only a candidate:
// the caller confirms it against the real values of the block's rows, and a
// key is new unless a candidate is confirmed.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace lodestow {

class KeyFingerprints {
 public:
  using Hash = std::uint64_t;
  // Blocks are numbered from 0; a slot keeps 28 bits of the number.
  static constexpr std::uint64_t max_blocks = (std::uint64_t{1} << 28) - 1;

  // A set is either asked as keys come (candidates, insert) or only noted
  // and walked (note, sort_noted).
  enum class Use { asked, noted };
  explicit KeyFingerprints(Use use = Use::asked);
  KeyFingerprints(const KeyFingerprints&) = delete;
  KeyFingerprints& operator=(const KeyFingerprints&) = delete;
  ~KeyFingerprints();

  static Hash hash_of(std::string_view key);
  // Lookups land at random places: a caller that knows its next key early
  // has its slot fetched while it does other work.
  void prefetch(Hash hash) const;

  // The blocks in which keys with hash's fingerprint were first seen, each
  // once, in ascending order (almost always none or one).
  void candidates(Hash hash, std::vector<std::uint64_t>& blocks) const;
  // Remembers a key that no candidate confirmed, first seen in block.
  void insert(Hash hash, std::uint64_t block);

  // A set that is only walked, never asked (a chunk of a file checked on
  // several threads, whose repeated marks are all read again at the end),
  // can note its keys in the order they come and be sorted once: the
  // slots are written one after another, where looking each key up lands
  // at a random place. Candidates are not asked of such a set; insert is
  // not mixed with note.
  void note(Hash hash, std::uint64_t block);
  // Puts the noted keys in the order a walk needs, then they can be walked.
  void sort_noted();

  // Makes room for about this many keys in all, so that a set whose size
  // can be told early grows once instead of step by step. A guess too low
  // costs nothing; one too high costs its slots.
  void expect(std::uint64_t keys);

  std::size_t size() const { return count_; }
  std::size_t memory_bytes() const;

  // What a slot keeps of a hash: its segment and fingerprint as one number.
  // Two hashes with the same mark are indistinguishable to the set.
  static std::uint64_t mark_of(Hash hash) { return hash >> (64 - segment_bits - fingerprint_bits); }
  static constexpr std::size_t segment_count = std::size_t{1} << 3;

  // A remembered key as its mark and its block; a segment's keys are walked
  // in ascending order of mark, so two sets can be compared in one pass.
  struct Entry {
    std::uint64_t mark;
    std::uint64_t block;
  };
  class SegmentWalk {
   public:
    // The next key, or false when the segment holds no more.
    bool next(Entry& entry);

   private:
    friend class KeyFingerprints;
    SegmentWalk(const std::uint64_t* slots, std::uint64_t length, std::uint64_t segment)
        : slots_(slots), length_(length), segment_(segment) {}
    const std::uint64_t* slots_;
    std::uint64_t length_;
    std::uint64_t segment_;
    std::uint64_t at_ = 0;
  };
  SegmentWalk walk(std::size_t segment) const;

  // Tests force fingerprints to collide with a hash of their own; nullptr
  // restores the real one.
  using HashFunction = Hash (*)(std::string_view);
  static void use_hash_for_testing(HashFunction hash);

 private:
  struct Segment {
    std::uint64_t* slots = nullptr;  // fingerprint << block_bits | (block + 1); 0 when unused
    std::uint64_t capacity = 0;      // home slots
    std::uint64_t length = 0;        // slots mapped: the home slots and room after them
    std::uint64_t count = 0;
    std::size_t reserved = 0;        // bytes of address space set aside from slots on
  };

  static constexpr int segment_bits = 3;
  static_assert(segment_count == std::size_t{1} << segment_bits);
  static constexpr int fingerprint_bits = 36;
  static constexpr int block_bits = 64 - fingerprint_bits;
  static std::size_t segment_of(Hash hash) { return static_cast<std::size_t>(hash >> (64 - segment_bits)); }
  static std::uint64_t fingerprint_of(Hash hash) {
    return (hash >> (64 - segment_bits - fingerprint_bits)) & ((std::uint64_t{1} << fingerprint_bits) - 1);
  }
  static std::uint64_t fingerprint_in(std::uint64_t slot) { return slot >> block_bits; }
  // Slots are chosen by the fingerprint alone, so a segment can grow
  // without the keys.
  static std::size_t home_of(std::uint64_t fingerprint, std::uint64_t capacity) {
    return static_cast<std::size_t>((fingerprint * capacity) >> fingerprint_bits);
  }
  static bool place(Segment& segment, std::uint64_t slot);
  void grow(Segment& segment, std::uint64_t capacity);
  // Makes the segment's first length slots usable (length at least its own).
  void make_usable(Segment& segment, std::uint64_t length) const;
  // Asked sets land at random slots and want huge pages; noted ones are
  // written one slot after another, and small pages serve them.
  bool huge_pages() const { return use_ == Use::asked; }

  std::vector<Segment> segments_;
  Use use_;
  std::size_t count_ = 0;
};

}  // namespace lodestow
