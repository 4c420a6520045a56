#include "progress_log/posted_keys.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <new>
#include <utility>

#include "base/stable_hash.h"

namespace lodestow {
namespace {

constexpr std::size_t page_bytes = 4096;

// The low half comes from a hasher started elsewhere: two keys that meet in
// one half have no reason to meet in the other.
constexpr std::uint64_t low_half_seed = 0x9a1c3b5d7e2f4068ULL;

bool operator<(const KeyFingerprint& a, const KeyFingerprint& b) {
  return a.high != b.high ? a.high < b.high : a.low < b.low;
}

}  // namespace

KeyFingerprint fingerprint_of(std::string_view key) {
  StableHasher low(low_half_seed);
  low.add(std::uint64_t{key.size()});
  low.add(key);
  return {stable_hash(key), low.value()};
}

PostedKeys::PostedKeys(PostedKeys&& other) noexcept { *this = std::move(other); }

PostedKeys& PostedKeys::operator=(PostedKeys&& other) noexcept {
  if (this != &other) {
    release();
    entries_ = std::exchange(other.entries_, nullptr);
    count_ = std::exchange(other.count_, 0);
    mapped_bytes_ = std::exchange(other.mapped_bytes_, 0);
    directory_ = std::exchange(other.directory_, {});
    directory_bits_ = std::exchange(other.directory_bits_, 0);
  }
  return *this;
}

PostedKeys::~PostedKeys() { release(); }

void PostedKeys::release() {
  if (entries_ != nullptr) ::munmap(entries_, mapped_bytes_);
  entries_ = nullptr;
  count_ = 0;
  mapped_bytes_ = 0;
  directory_ = {};
  directory_bits_ = 0;
}

void PostedKeys::clear() { release(); }

// Anonymous pages become memory only when first written, and mremap moves
// pages rather than copying them: asking for more than is used is cheap, and
// growing never holds the entries twice.
void PostedKeys::make_room(std::size_t entries) {
  const std::size_t wanted = (entries * sizeof(Entry) + page_bytes - 1) / page_bytes * page_bytes;
  if (wanted <= mapped_bytes_) return;
  const std::size_t bytes = std::max(wanted, mapped_bytes_ * 2);
  void* space = entries_ == nullptr
                    ? ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                    : ::mremap(entries_, mapped_bytes_, bytes, MREMAP_MAYMOVE);
  if (space == MAP_FAILED) throw std::bad_alloc();
  // Lookups land at random places: with small pages nearly every one would
  // also miss the TLB. A hint, fine if refused.
  ::madvise(space, bytes, MADV_HUGEPAGE);
  entries_ = static_cast<Entry*>(space);
  mapped_bytes_ = bytes;
}

void PostedKeys::add(KeyFingerprint key) {
  if ((count_ + 1) * sizeof(Entry) > mapped_bytes_) make_room(std::max<std::size_t>(count_ + 1, 1 << 16));
  entries_[count_++] = {key, 0};
}

namespace {

// Sorting tens of millions of entries is most of loading a log. The
// fingerprints are spread evenly, so the entries are put in place by the
// top byte of their fingerprint (one pass of swaps, no second array), each
// part of them again by the next byte, and so on until a part is small
// enough for a comparison sort to finish it within the cache.
void sort_entries(PostedKeys::Entry* entries, std::size_t count, int shift = 56) {
  constexpr std::size_t small_part = 1024;
  if (count <= small_part || shift < 0) {
    std::sort(entries, entries + count,
              [](const PostedKeys::Entry& a, const PostedKeys::Entry& b) { return a.key < b.key; });
    return;
  }
  auto part_of = [shift](const PostedKeys::Entry& entry) {
    return static_cast<std::size_t>((entry.key.high >> shift) & 0xFF);
  };
  std::array<std::size_t, 257> starts{};
  for (std::size_t i = 0; i < count; ++i) ++starts[part_of(entries[i]) + 1];
  for (std::size_t part = 0; part < 256; ++part) starts[part + 1] += starts[part];
  std::array<std::size_t, 256> next{};
  std::copy(starts.begin(), starts.end() - 1, next.begin());
  for (std::size_t part = 0; part < 256; ++part) {
    while (next[part] < starts[part + 1]) {
      PostedKeys::Entry& entry = entries[next[part]];
      const std::size_t home = part_of(entry);
      if (home == part) {
        ++next[part];
      } else {
        std::swap(entry, entries[next[home]++]);
      }
    }
  }
  for (std::size_t part = 0; part < 256; ++part) {
    sort_entries(entries + starts[part], starts[part + 1] - starts[part], shift - 8);
  }
}

}  // namespace

std::vector<std::uint64_t> PostedKeys::sort() {
  Entry* end = entries_ + count_;
  sort_entries(entries_, count_);
  std::vector<std::uint64_t> repeated;
  Entry* kept = entries_;
  for (Entry* at = entries_; at != end; ++at) {
    if (kept != entries_ && (kept - 1)->key == at->key) {
      if (repeated.empty() || repeated.back() != at->key.high) repeated.push_back(at->key.high);
      (kept - 1)->digest = 0;
      continue;
    }
    *kept++ = *at;
  }
  count_ = static_cast<std::size_t>(kept - entries_);
  make_directory();
  std::sort(repeated.begin(), repeated.end());
  repeated.erase(std::unique(repeated.begin(), repeated.end()), repeated.end());
  return repeated;
}

void PostedKeys::set_digest(std::uint64_t high, std::uint64_t digest, bool only_where_none) {
  Entry* at = std::lower_bound(entries_, entries_ + count_, high,
                               [](const Entry& entry, std::uint64_t h) { return entry.key.high < h; });
  for (; at != entries_ + count_ && at->key.high == high; ++at) {
    if (!only_where_none || at->digest == 0) at->digest = digest;
  }
}

namespace {

constexpr std::size_t entries_per_run = 128;  // at least; fewer than twice as many
// A run far longer than its share is searched by halves rather than step by
// step, so that no spread of fingerprints makes lookups slow.
constexpr std::size_t longest_scanned_run = 1024;

}  // namespace

void PostedKeys::make_directory() {
  directory_bits_ = 0;
  while (directory_bits_ < 32 && (count_ >> directory_bits_) >= 2 * entries_per_run) ++directory_bits_;
  const std::size_t runs = std::size_t{1} << directory_bits_;
  directory_.assign(runs + 1, count_);
  std::size_t at = 0;
  for (std::size_t run = 0; run < runs; ++run) {
    directory_[run] = at;
    while (at < count_ && run_of(entries_[at].key.high) == run) ++at;
  }
}

const PostedKeys::Entry* PostedKeys::find(KeyFingerprint key) const {
  if (count_ == 0) return nullptr;
  const std::size_t run = run_of(key.high);
  return find_in(directory_[run], directory_[run + 1], key);
}

void PostedKeys::prefetch(const KeyFingerprint& key) const {
  if (count_ == 0) return;
  const std::size_t run = run_of(key.high);
  const std::size_t low = directory_[run];
  const std::size_t high = directory_[run + 1];
  if (low == high) return;
  __builtin_prefetch(high - low > longest_scanned_run ? entries_ + low + (high - low) / 2 : guess_in(low, high, key));
}

// Within its run a fingerprint's place is about where its share of the
// run's range of values puts it; from that guess the entries are stepped
// through to the key's real place.
const PostedKeys::Entry* PostedKeys::find_in(std::size_t low, std::size_t high, const KeyFingerprint& key) const {
  if (low == high) return nullptr;
  const Entry* begin = entries_ + low;
  const Entry* end = entries_ + high;
  const Entry* at = nullptr;
  if (high - low > longest_scanned_run) {
    at = std::lower_bound(begin, end, key, [](const Entry& entry, const KeyFingerprint& k) { return entry.key < k; });
  } else {
    at = guess_in(low, high, key);
    if (at->key < key) {
      do ++at;
      while (at != end && at->key < key);
    } else {
      while (at != begin && !((at - 1)->key < key)) --at;
    }
  }
  return at != end && at->key == key ? at : nullptr;
}

// The place its share of the run's range of values gives it.
const PostedKeys::Entry* PostedKeys::guess_in(std::size_t low, std::size_t high, const KeyFingerprint& key) const {
  const std::uint64_t within_run = directory_bits_ == 0 ? key.high : key.high << directory_bits_;
  const double share = static_cast<double>(within_run) * 0x1p-64;
  const auto guess = static_cast<std::size_t>(share * static_cast<double>(high - low));
  return entries_ + low + std::min(guess, high - low - 1);
}

}  // namespace lodestow
