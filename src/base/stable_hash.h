#pragma once
// A 64-bit hash whose values are stored on disk (beside the progress log),
// so it must give the same value for the same bytes in every build and on
// every machine: words are read little-endian whatever the processor, and
// nothing depends on the standard library's std::hash. Not for defence
// against chosen input: it tells a changed row from an unchanged one.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace lodestow {

class StableHasher {
 public:
  StableHasher() = default;
  // Another starting state gives another hash of the same bytes.
  explicit StableHasher(std::uint64_t seed) : state_(seed) {}

  // Bytes added in pieces hash as their concatenation; callers that hash
  // several values add each one's length first, so "ab","c" and "a","bc"
  // differ.
  void add(std::string_view bytes) {
    for_each_word(bytes, [this](std::uint64_t word) { state_ = mixed(state_, word); });
  }
  void add(std::uint64_t number) { state_ = mixed(state_, number); }

  std::uint64_t value() const { return value_of(state_); }

  // The hash taken apart, for callers that run several at once: the words
  // bytes go in as, one step of the chain, and the value a state gives.
  static constexpr std::uint64_t default_seed = 0x6c6f6465'73746f77ULL;
  template <typename Take>
  static void for_each_word(std::string_view bytes, Take take) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t left = bytes.size();
    for (; left >= 8; left -= 8, data += 8) take(load_word(data, 8));
    if (left > 0) take(load_word(data, left) ^ (std::uint64_t{left} << 59));
  }
  static std::uint64_t mixed(std::uint64_t state, std::uint64_t word) {
    return finish(state ^ word) + 0x9e3779b97f4a7c15ULL;
  }
  static std::uint64_t value_of(std::uint64_t state) { return finish(state ^ 0x2545f4914f6cdd1dULL); }

 private:
  // The count bytes from data (1 to 8) as a little-endian number. A short
  // piece is read as two overlapping loads rather than byte by byte: most
  // values of a row are a few bytes, and this runs for every one of them.
  // Overlapping bytes land on the same bits, so the number is the same.
  static std::uint64_t load_word(const unsigned char* data, std::size_t count) {
    if (count == 8) return load<std::uint64_t>(data);
    if (count >= 4) {
      return load<std::uint32_t>(data) | std::uint64_t{load<std::uint32_t>(data + count - 4)} << (8 * (count - 4));
    }
    const std::size_t middle = count / 2;
    return std::uint64_t{data[0]} | std::uint64_t{data[middle]} << (8 * middle) |
           std::uint64_t{data[count - 1]} << (8 * (count - 1));
  }
  template <typename Word>
  static std::uint64_t load(const unsigned char* data) {
    Word word;
    std::memcpy(&word, data, sizeof word);
    if constexpr (std::endian::native == std::endian::big) {
      if constexpr (sizeof word == 8) word = __builtin_bswap64(word);
      if constexpr (sizeof word == 4) word = __builtin_bswap32(word);
    }
    return word;
  }
  // The 64-bit finalizer of MurmurHash3: a bijection that spreads every
  // input bit over the whole word.
  static std::uint64_t finish(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
  }
  std::uint64_t state_ = default_seed;
};

inline std::uint64_t stable_hash(std::string_view bytes) {
  StableHasher hasher;
  hasher.add(std::uint64_t{bytes.size()});
  hasher.add(bytes);
  return hasher.value();
}

}  // namespace lodestow
