#pragma once
// Where the bytes that matter to the tokenizer stand among 64 bytes of a
// record, as bit masks (bit i for the i-th byte). Records of a few short
// values meet a delimiter every few bytes: one pass over 64 bytes serves
// all the values in them, where a search from each value's start would load
// and compare its bytes again for every value.
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lodestow {

struct ByteMasks {
  std::uint64_t specials = 0;   // the delimiter, '"', '\r' or '\n'
  std::uint64_t quotes = 0;     // '"'
  std::uint64_t line_ends = 0;  // '\r' or '\n'
};

// The masks of the `count` bytes from `data` (at most 64); bytes beyond
// them count for nothing. With 64 bytes readable, sixteen at a time.
inline ByteMasks byte_masks(const char* data, std::size_t count, char delimiter) {
  ByteMasks masks;
#if defined(__SSE2__)
  if (count == 64) {
    const __m128i delimiters = _mm_set1_epi8(delimiter);
    const __m128i quotes = _mm_set1_epi8('"');
    const __m128i carriage_returns = _mm_set1_epi8('\r');
    const __m128i line_feeds = _mm_set1_epi8('\n');
    for (int part = 0; part < 4; ++part) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * part));
      const __m128i quote = _mm_cmpeq_epi8(block, quotes);
      const __m128i line_end =
          _mm_or_si128(_mm_cmpeq_epi8(block, carriage_returns), _mm_cmpeq_epi8(block, line_feeds));
      const __m128i special = _mm_or_si128(_mm_or_si128(quote, line_end), _mm_cmpeq_epi8(block, delimiters));
      const int shift = 16 * part;
      masks.quotes |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(quote))} << shift;
      masks.line_ends |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(line_end))} << shift;
      masks.specials |= std::uint64_t{static_cast<std::uint16_t>(_mm_movemask_epi8(special))} << shift;
    }
    return masks;
  }
#endif
  for (std::size_t i = 0; i < count && i < 64; ++i) {
    const char c = data[i];
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (c == '"') masks.quotes |= bit;
    if (c == '\r' || c == '\n') masks.line_ends |= bit;
    if (c == delimiter || c == '"' || c == '\r' || c == '\n') masks.specials |= bit;
  }
  return masks;
}

}  // namespace lodestow
