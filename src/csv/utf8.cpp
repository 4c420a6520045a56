#include "csv/utf8.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lodestow {
namespace {

constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
constexpr std::uint64_t low_bits = 0x0101010101010101ULL;

// True when all eight bytes are ASCII and none is zero: the common case,
// checked a word at a time because this runs over every byte of the file.
[[maybe_unused]] bool plain_ascii_word(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  bool has_zero = ((word - low_bits) & ~word & high_bits) != 0;
  return (word & high_bits) == 0 && !has_zero;
}

// Length of the well-formed sequence starting at p, or 0.
std::size_t sequence_length(const unsigned char* p, std::size_t left) {
  unsigned char lead = p[0];
  auto cont = [&](std::size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return cont(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    if (lead == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (lead == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (lead == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (lead == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

TextFault check_text(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
#if defined(__SSE2__)
    // Sixteen plain ASCII bytes at a time; at the first byte that is not,
    // step to it and check that one character by itself.
    if (i + 16 <= n) {
      __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      int flagged = _mm_movemask_epi8(block) | _mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_setzero_si128()));
      if (flagged == 0) {
        i += 16;
        continue;
      }
      i += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(flagged)));
    }
#else
    if (i + 8 <= n && plain_ascii_word(p + i)) {
      i += 8;
      continue;
    }
#endif
    if (p[i] == 0) return TextFault::nul_byte;
    std::size_t length = sequence_length(p + i, n - i);
    if (length == 0) return TextFault::invalid_utf8;
    i += length;
  }
  return TextFault::none;
}

std::string valid_utf8(std::string_view text) {
  if (check_text(text) == TextFault::none) return std::string(text);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = p[i] == 0 ? 0 : sequence_length(p + i, text.size() - i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string_view first_characters(std::string_view text, std::size_t max_characters) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (characters == max_characters) return text.substr(0, i);
    ++characters;
  }
  return text;
}

}  // namespace lodestow
