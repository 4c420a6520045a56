/*
 * Stores each key's bytes, after its note if it has one, in one growing buffer, and finds them
 * through a table of slots probed one after another. Slots hold offsets, not pointers, so the
 * buffer may move when it grows and a rebuild can copy slots unchanged. No single key can be
 * removed, so a probe may stop at the first unused slot. A hash handed to insert must equal
 * hash_of(key), because contains, note_of and rebuild compute it afresh.
 */
#include "csv/key_set.h"

#include <sys/mman.h>

#include <cassert>
#include <functional>
#include <new>
#include <utility>

namespace lodestow {
namespace {

constexpr std::size_t initial_slots = 1024;
constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;

// Anonymous memory arrives zeroed, which is exactly an empty table.
void* map_zeroed(std::size_t bytes) {
  void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  if (bytes >= huge_page_bytes) ::madvise(memory, bytes, MADV_HUGEPAGE);  // a hint; fine if refused
  return memory;
}

}  // namespace

KeySet::KeySet(KeySet&& other) noexcept
    : bytes_(std::move(other.bytes_)),
      slots_(std::exchange(other.slots_, nullptr)),
      slot_count_(std::exchange(other.slot_count_, 0)),
      count_(std::exchange(other.count_, 0)),
      note_bytes_(other.note_bytes_) {}

KeySet& KeySet::operator=(KeySet&& other) noexcept {
  if (this != &other) {
    release_slots();
    bytes_ = std::move(other.bytes_);
    slots_ = std::exchange(other.slots_, nullptr);
    slot_count_ = std::exchange(other.slot_count_, 0);
    count_ = std::exchange(other.count_, 0);
    note_bytes_ = other.note_bytes_;
  }
  return *this;
}

KeySet::~KeySet() { release_slots(); }

void KeySet::release_slots() {
  if (slots_ != nullptr) ::munmap(slots_, slot_count_ * sizeof(Slot));
  slots_ = nullptr;
  slot_count_ = 0;
}

std::uint64_t KeySet::hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

// Needs a table with at least one unused slot, or the loop for an absent key would not end. The
// low bits of the hash pick the start, so neighbours tend to share them; the tag takes the upper
// 32 bits, which still tell such keys apart.
std::size_t KeySet::find_slot(std::string_view key, std::uint64_t hash) const {
  const std::size_t mask = slot_count_ - 1;
  const auto tag = static_cast<std::uint32_t>(hash >> 32);
  for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.end == 0) return i;
    if (slot.tag == tag && slot.length == key.size() && key_at(slot) == key) return i;
  }
}

bool KeySet::contains(std::string_view key) const {
  if (count_ == 0) return false;
  return slots_[find_slot(key, hash_of(key))].end != 0;
}

bool KeySet::insert(std::string_view key, std::uint64_t hash) { return insert(key, hash, {}); }

bool KeySet::insert(std::string_view key, std::uint64_t hash, std::string_view note) {
  assert(note.size() == note_bytes_);
  // Kept at most 70% full so that probe runs stay short.
  if ((count_ + 1) * 10 > slot_count_ * 7) rebuild(slot_count_ == 0 ? initial_slots : slot_count_ * 2);
  // Looked up after any rebuild, which would leave an earlier reference pointing into unmapped
  // memory.
  Slot& slot = slots_[find_slot(key, hash)];
  if (slot.end != 0) return false;
  bytes_.append(note);
  bytes_.append(key);
  // With an 8-byte note and a 5-byte key in an empty buffer, end is 14: the key starts at 14 - 1 -
  // 5 = 8 and the note at 0. The added 1 keeps an empty key at offset 0 from looking like an
  // unused slot.
  slot = {bytes_.size() + 1, static_cast<std::uint32_t>(key.size()), static_cast<std::uint32_t>(hash >> 32)};
  ++count_;
  return true;
}

std::string_view KeySet::note_of(std::string_view key) const {
  if (count_ == 0) return {};
  const Slot& slot = slots_[find_slot(key, hash_of(key))];
  if (slot.end == 0) return {};
  return {bytes_.data() + (slot.end - 1 - slot.length - note_bytes_), note_bytes_};
}

void KeySet::reserve(std::size_t keys) {
  std::size_t wanted = initial_slots;
  while (wanted * 7 < keys * 10) wanted *= 2;
  if (wanted > slot_count_) rebuild(wanted);
  // The key bytes too, at the length of the keys so far: growing by doubling
  // would hold the old and the new buffer at once, half again the memory.
  if (count_ > 0 && keys > count_) {
    const double per_key = static_cast<double>(bytes_.size()) / static_cast<double>(count_);
    bytes_.reserve(static_cast<std::size_t>(per_key * 1.05 * static_cast<double>(keys)));
  }
}

void KeySet::rebuild(std::size_t slot_count) {
  Slot* old = slots_;
  const std::size_t old_count = slot_count_;
  // If mapping throws, the members still describe the old table and the set is unchanged.
  slots_ = static_cast<Slot*>(map_zeroed(slot_count * sizeof(Slot)));
  slot_count_ = slot_count;
  for (std::size_t i = 0; i < old_count; ++i) {
    if (old[i].end != 0) slots_[find_slot(key_at(old[i]), hash_of(key_at(old[i])))] = old[i];
  }
  if (old != nullptr) ::munmap(old, old_count * sizeof(Slot));
}

void KeySet::clear() {
  release_slots();
  bytes_ = {};
  count_ = 0;
}

bool operator==(const KeySet& a, const KeySet& b) {
  if (a.size() != b.size()) return false;
  // Keys within a set are distinct, so with equal sizes one direction is enough. Notes are not
  // compared.
  for (std::size_t i = 0; i < a.slot_count_; ++i) {
    if (a.slots_[i].end != 0 && !b.contains(a.key_at(a.slots_[i]))) return false;
  }
  return true;
}

}  // namespace lodestow
