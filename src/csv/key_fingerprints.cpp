#include "csv/key_fingerprints.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <utility>

namespace lodestow {
namespace {

constexpr std::uint64_t slots_per_page = 4096 / sizeof(std::uint64_t);
constexpr std::uint64_t initial_capacity = slots_per_page;
constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

KeyFingerprints::HashFunction test_hash = nullptr;

// Room beyond the last home slot for the runs that start near it: runs do
// not wrap around, so that the slots stay in the order of their fingerprints.
std::uint64_t length_for(std::uint64_t capacity, std::uint64_t at_least) {
  const std::uint64_t wanted = std::max(capacity + capacity / 32, at_least) + slots_per_page;
  return (wanted + slots_per_page - 1) / slots_per_page * slots_per_page;
}

// Each segment has address space of its own set aside, aligned to huge
// pages: it grows where it stands, and what it takes in large steps can be
// served by huge pages. Set-aside space is neither memory nor committed,
// but it counts against a limit on address space (ulimit -v, systemd's
// LimitAS=), so a segment sets aside twice what it uses, and moves its
// pages to a larger space when it outgrows that (moved, not copied).
constexpr std::size_t smallest_reserve = huge_page_bytes;

std::size_t reserve_for(std::size_t usable) {
  const std::size_t wanted = std::max(usable * 2, smallest_reserve);
  return (wanted + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes;
}

std::uint64_t* reserve_space(std::size_t bytes, bool huge_pages) {
  void* space = ::mmap(nullptr, bytes + huge_page_bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
  if (space == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(space);
  const std::uintptr_t aligned = (start + huge_page_bytes - 1) / huge_page_bytes * huge_page_bytes;
  if (aligned > start) ::munmap(space, aligned - start);
  ::munmap(reinterpret_cast<void*>(aligned + bytes), huge_page_bytes - (aligned - start));
  // A hint; fine if refused. Noted slots are written one after another:
  // small pages serve them, and only those written are cleared.
  ::madvise(reinterpret_cast<void*>(aligned), bytes, huge_pages ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
  return reinterpret_cast<std::uint64_t*>(aligned);
}

// Whole huge pages once the segment is a quarter of one, so that they can
// be used: eight segments of a million keys are a little over one each,
// and in small pages nearly every lookup in them missed the TLB.
constexpr std::size_t smallest_huge_segment = huge_page_bytes / 4;

std::size_t usable_bytes(std::uint64_t length) {
  const std::size_t bytes = length * sizeof(std::uint64_t);
  const std::size_t step = bytes >= smallest_huge_segment ? huge_page_bytes : 4096;
  return (bytes + step - 1) / step * step;
}

// The first huge page of a segment was already in use in small pages while
// the segment was small; where the system can, they are made into one now.
// (The C library may not name the request yet; the number is Linux's own,
// and a system without it refuses it.)
void make_first_huge_page(std::uint64_t* slots) {
#if defined(__linux__)
  constexpr int collapse_into_huge_pages = 25;  // MADV_COLLAPSE
  ::madvise(slots, huge_page_bytes, collapse_into_huge_pages);  // a hint; fine if refused
#else
  (void)slots;
#endif
}

// Gives the pages of slots their memory at once. (The C library may not
// name the request yet; the number is Linux's own, and a system without it
// refuses it, and the pages come one fault at a time.)
void populate(std::uint64_t* slots, std::uint64_t count) {
#if defined(__linux__)
  constexpr int populate_for_writing = 23;  // MADV_POPULATE_WRITE
  ::madvise(slots, count * sizeof(std::uint64_t), populate_for_writing);
#else
  (void)slots;
  (void)count;
#endif
}

// Moves the usable pages of a segment to the start of a larger space set
// aside for it. The old space beyond them is given back first, so that the
// two spaces are not held at once.
void move_to_larger_space(std::uint64_t*& slots, std::size_t& reserved, std::size_t usable, std::size_t wanted,
                          bool huge_pages) {
  ::munmap(reinterpret_cast<char*>(slots) + usable, reserved - usable);
  reserved = usable;
  std::uint64_t* const larger = reserve_space(wanted, huge_pages);
  if (usable > 0 && ::mremap(slots, usable, usable, MREMAP_MAYMOVE | MREMAP_FIXED, larger) == MAP_FAILED) {
    // Pages the system will not move (a kernel that splits the space
    // otherwise than expected) are copied instead.
    if (::mprotect(larger, usable, PROT_READ | PROT_WRITE) != 0) {
      ::munmap(larger, wanted);
      throw std::bad_alloc();
    }
    std::memcpy(larger, slots, usable);
    ::munmap(slots, usable);
  }
  slots = larger;
  reserved = wanted;
}

}  // namespace

// Makes the first length slots of the segment's space usable; anonymous
// memory arrives zeroed, which is exactly an unused slot.
void KeyFingerprints::make_usable(Segment& segment, std::uint64_t length) const {
  const std::size_t from = segment.length == 0 ? 0 : usable_bytes(segment.length);
  const std::size_t to = usable_bytes(length);
  if (to > segment.reserved) move_to_larger_space(segment.slots, segment.reserved, from, reserve_for(to), huge_pages());
  if (to > from &&
      ::mprotect(reinterpret_cast<char*>(segment.slots) + from, to - from, PROT_READ | PROT_WRITE) != 0) {
    throw std::bad_alloc();
  }
  if (huge_pages() && from > 0 && from < huge_page_bytes && to >= huge_page_bytes) make_first_huge_page(segment.slots);
}

KeyFingerprints::KeyFingerprints(Use use) : segments_(std::size_t{1} << segment_bits), use_(use) {
  for (Segment& segment : segments_) {
    const std::uint64_t length = length_for(initial_capacity, 0);
    segment.reserved = reserve_for(usable_bytes(length));
    segment.slots = reserve_space(segment.reserved, huge_pages());
    make_usable(segment, length);
    segment.capacity = initial_capacity;
    segment.length = length;
  }
}

KeyFingerprints::~KeyFingerprints() {
  for (Segment& segment : segments_) {
    if (segment.slots != nullptr) ::munmap(segment.slots, segment.reserved);
  }
}

void KeyFingerprints::use_hash_for_testing(HashFunction hash) { test_hash = hash; }

KeyFingerprints::Hash KeyFingerprints::hash_of(std::string_view key) {
  if (test_hash != nullptr) return test_hash(key);
  return std::hash<std::string_view>{}(key);
}

void KeyFingerprints::prefetch(Hash hash) const {
  const Segment& segment = segments_[segment_of(hash)];
  __builtin_prefetch(&segment.slots[home_of(fingerprint_of(hash), segment.capacity)]);
}

// The slots hold their fingerprints in ascending order, each at or after
// its home slot with no unused slot in between: a lookup stops at the
// first larger fingerprint.
void KeyFingerprints::candidates(Hash hash, std::vector<std::uint64_t>& blocks) const {
  blocks.clear();
  const Segment& segment = segments_[segment_of(hash)];
  const std::uint64_t fingerprint = fingerprint_of(hash);
  constexpr std::uint64_t block_mask = (std::uint64_t{1} << block_bits) - 1;
  std::size_t i = home_of(fingerprint, segment.capacity);
  while (i < segment.length && segment.slots[i] != 0 && fingerprint_in(segment.slots[i]) < fingerprint) ++i;
  for (; i < segment.length && segment.slots[i] != 0 && fingerprint_in(segment.slots[i]) == fingerprint; ++i) {
    blocks.push_back((segment.slots[i] & block_mask) - 1);
  }
  if (blocks.size() < 2) return;  // almost always
  std::sort(blocks.begin(), blocks.end());
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
}

void KeyFingerprints::insert(Hash hash, std::uint64_t block) {
  if (block >= max_blocks) throw std::length_error("too many rows for the duplicate check");
  Segment& segment = segments_[segment_of(hash)];
  // Kept at most 80% full so that runs stay short.
  if ((segment.count + 1) * 5 > segment.capacity * 4) grow(segment, segment.capacity + segment.capacity / 2);
  const std::uint64_t slot = fingerprint_of(hash) << block_bits | (block + 1);
  while (!place(segment, slot)) grow(segment, segment.capacity);  // a run reached the end: more room after it
  ++segment.count;
  ++count_;
}

// Noted slots stand at the start of their segment in the order they came;
// the space after them is made usable 256 KiB at a time, its pages asked
// for in one call where the system can (one fault a page costs far more
// on a virtual machine).
void KeyFingerprints::note(Hash hash, std::uint64_t block) {
  if (block >= max_blocks) throw std::length_error("too many rows for the duplicate check");
  Segment& segment = segments_[segment_of(hash)];
  if (segment.count == segment.length) {
    constexpr std::uint64_t step = (std::size_t{256} << 10) / sizeof(std::uint64_t);
    const std::uint64_t length = segment.length + step;
    make_usable(segment, length);
    populate(segment.slots + segment.length, length - segment.length);
    segment.length = length;
  }
  segment.slots[segment.count++] = fingerprint_of(hash) << block_bits | (block + 1);
  ++count_;
}

// A walk takes the slots in ascending order of fingerprint (slots of one
// fingerprint in any order). Fingerprints are spread evenly: three passes
// of a radix sort over their 36 bits cost a fraction of a comparison sort.
void KeyFingerprints::sort_noted() {
  constexpr int digit_bits = 12;
  constexpr std::size_t digits = std::size_t{1} << digit_bits;
  static_assert(fingerprint_bits == 3 * digit_bits);
  std::vector<std::uint64_t> other;
  std::vector<std::size_t> starts(digits);
  for (Segment& segment : segments_) {
    other.resize(segment.count);
    std::uint64_t* from = segment.slots;
    std::uint64_t* to = other.data();
    for (int shift = block_bits; shift < 64; shift += digit_bits) {
      std::fill(starts.begin(), starts.end(), 0);
      for (std::uint64_t i = 0; i < segment.count; ++i) ++starts[(from[i] >> shift) & (digits - 1)];
      std::size_t next = 0;
      for (std::size_t& start : starts) next += std::exchange(start, next);
      for (std::uint64_t i = 0; i < segment.count; ++i) to[starts[(from[i] >> shift) & (digits - 1)]++] = from[i];
      std::swap(from, to);
    }
    // Three passes leave the slots in the other buffer.
    std::copy(from, from + segment.count, segment.slots);
  }
}

void KeyFingerprints::expect(std::uint64_t keys) {
  // A little over the share of each segment, as segments differ a little.
  const std::uint64_t per_segment = keys / segments_.size() + keys / segments_.size() / 32 + 1;
  const std::uint64_t capacity = per_segment * 5 / 4;  // at most 80% full
  for (Segment& segment : segments_) {
    if (capacity > segment.capacity) grow(segment, capacity);
  }
}

// Puts slot after every slot with a fingerprint not larger than its own,
// moving the rest of the run up by one; false when the run reaches the end.
bool KeyFingerprints::place(Segment& segment, std::uint64_t slot) {
  const std::uint64_t fingerprint = fingerprint_in(slot);
  std::size_t at = home_of(fingerprint, segment.capacity);
  while (at < segment.length && segment.slots[at] != 0 && fingerprint_in(segment.slots[at]) <= fingerprint) ++at;
  std::size_t end = at;
  while (end < segment.length && segment.slots[end] != 0) ++end;
  if (end == segment.length) return false;
  std::memmove(&segment.slots[at + 1], &segment.slots[at], (end - at) * sizeof(std::uint64_t));
  segment.slots[at] = slot;
  return true;
}

// Grows a segment where it stands: more of its space is made usable (its
// pages are kept, never copied), then the slots are laid out again for the new
// capacity in two passes. Each slot's new place lies no lower than its
// place after the first pass, and the slots keep their order, so no slot is
// overwritten before it has moved.
void KeyFingerprints::grow(Segment& segment, std::uint64_t capacity) {
  // Homes are fingerprint * capacity >> 36 in 64 bits, which stays exact
  // (and in the order of the fingerprints) up to 2^28 home slots, about
  // 1.7 billion keys over the eight segments.
  if (capacity > (std::uint64_t{1} << (64 - fingerprint_bits))) {
    throw std::length_error("too many keys for the duplicate check");
  }
  // Where the last slot will stand, to know the length the new layout needs.
  std::uint64_t next = 0;
  for (std::uint64_t i = 0; i < segment.length; ++i) {
    if (segment.slots[i] != 0) next = std::max(home_of(fingerprint_in(segment.slots[i]), capacity), next) + 1;
  }
  const std::uint64_t length = length_for(capacity, next);
  make_usable(segment, length);
  std::uint64_t* const slots = segment.slots;

  // First every slot to the top end, in order.
  std::uint64_t top = length;
  for (std::uint64_t i = segment.length; i-- > 0;) {
    const std::uint64_t slot = slots[i];
    if (slot == 0) continue;
    slots[i] = 0;
    slots[--top] = slot;
  }
  // Then each, from the lowest, to its home or just after the one before.
  next = 0;
  for (std::uint64_t i = top; i < length; ++i) {
    const std::uint64_t slot = slots[i];
    slots[i] = 0;
    const std::uint64_t at = std::max(home_of(fingerprint_in(slot), capacity), next);
    slots[at] = slot;
    next = at + 1;
  }
  segment.capacity = capacity;
  segment.length = length;
}

KeyFingerprints::SegmentWalk KeyFingerprints::walk(std::size_t segment) const {
  const Segment& walked = segments_[segment];
  // Noted slots end at the count: the pages after them were never written.
  return SegmentWalk(walked.slots, use_ == Use::noted ? walked.count : walked.length, segment);
}

bool KeyFingerprints::SegmentWalk::next(Entry& entry) {
  constexpr std::uint64_t block_mask = (std::uint64_t{1} << block_bits) - 1;
  while (at_ < length_ && slots_[at_] == 0) ++at_;
  if (at_ == length_) return false;
  const std::uint64_t slot = slots_[at_++];
  entry = {segment_ << fingerprint_bits | fingerprint_in(slot), (slot & block_mask) - 1};
  return true;
}

std::size_t KeyFingerprints::memory_bytes() const {
  std::size_t bytes = segments_.size() * sizeof(Segment);
  for (const Segment& segment : segments_) bytes += segment.length * sizeof(std::uint64_t);
  return bytes;
}

}  // namespace lodestow
