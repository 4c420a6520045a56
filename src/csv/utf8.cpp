// The text check runs over every record of files of millions of rows, most
// of them holding some non-ASCII text, so on machines with AVX2 it first
// checks 32 bytes at a time without a branch per character: each byte is
// classified by table lookups on its own high nibble and the nibbles of the
// byte before it, which finds every wrong pair of neighbours; a byte that
// must be the third or fourth of a sequence is found from the bytes two and
// three before it. That check only answers "clean or not". A text that is
// not clean is walked again one character at a time, so that the fault
// reported is always the first one in the text, whichever path ran.
#include "csv/utf8.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define LODESTOW_UTF8_BLOCKS 1
#include <immintrin.h>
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

#if defined(LODESTOW_UTF8_BLOCKS)
#define LODESTOW_AVX2 __attribute__((target("avx2")))

// True when text ends inside a sequence: a lead byte among its last bytes
// that needs more bytes than are left.
bool ends_inside_sequence(const unsigned char* p, std::size_t n) {
  return (n >= 1 && p[n - 1] >= 0xC0) || (n >= 2 && p[n - 2] >= 0xE0) || (n >= 3 && p[n - 3] >= 0xF0);
}

// Each kind of wrong pair of neighbouring bytes has a bit. A pair is wrong
// when its bit is set in all three lookups: by the high nibble of the first
// byte, by its low nibble, and by the high nibble of the second byte.
enum PairFault : std::uint8_t {
  lead_without_continuation = 1 << 0,  // C0..FF then 00..7F or C0..FF
  continuation_after_ascii = 1 << 1,   // 00..7F then 80..BF
  overlong_three = 1 << 2,             // E0 then 80..9F
  above_max_from_90 = 1 << 3,          // F4..FF then 90..BF
  surrogate = 1 << 4,                  // ED then A0..BF
  overlong_two = 1 << 5,               // C0, C1 then 80..BF
  four_byte_from_80 = 1 << 6,          // F0 (overlong) or F5..FF (too large) then 80..8F
  two_continuations = 1 << 7,          // 80..BF then 80..BF: right only as third or fourth byte
};

constexpr std::uint8_t any_first_low_nibble = lead_without_continuation | continuation_after_ascii | two_continuations;

struct alignas(16) NibbleTable {
  std::uint8_t entries[16];
};

constexpr NibbleTable by_first_high_nibble = {{
    continuation_after_ascii, continuation_after_ascii, continuation_after_ascii, continuation_after_ascii,
    continuation_after_ascii, continuation_after_ascii, continuation_after_ascii, continuation_after_ascii,
    two_continuations, two_continuations, two_continuations, two_continuations,
    lead_without_continuation | overlong_two,
    lead_without_continuation,
    lead_without_continuation | overlong_three | surrogate,
    lead_without_continuation | above_max_from_90 | four_byte_from_80,
}};

constexpr NibbleTable by_first_low_nibble = {{
    any_first_low_nibble | overlong_three | overlong_two | four_byte_from_80,
    any_first_low_nibble | overlong_two,
    any_first_low_nibble,
    any_first_low_nibble,
    any_first_low_nibble | above_max_from_90,
    any_first_low_nibble | above_max_from_90 | four_byte_from_80,
    any_first_low_nibble | above_max_from_90 | four_byte_from_80,
    any_first_low_nibble | above_max_from_90 | four_byte_from_80,
    any_first_low_nibble | above_max_from_90 | four_byte_from_80,
    any_first_low_nibble | above_max_from_90 | four_byte_from_80,
    any_first_low_nibble | above_max_from_90 | four_byte_from_80,
    any_first_low_nibble | above_max_from_90 | four_byte_from_80,
    any_first_low_nibble | above_max_from_90 | four_byte_from_80,
    any_first_low_nibble | above_max_from_90 | four_byte_from_80 | surrogate,
    any_first_low_nibble | above_max_from_90 | four_byte_from_80,
    any_first_low_nibble | above_max_from_90 | four_byte_from_80,
}};

constexpr std::uint8_t continuation_faults = continuation_after_ascii | overlong_two | two_continuations;

constexpr NibbleTable by_second_high_nibble = {{
    lead_without_continuation, lead_without_continuation, lead_without_continuation, lead_without_continuation,
    lead_without_continuation, lead_without_continuation, lead_without_continuation, lead_without_continuation,
    continuation_faults | overlong_three | four_byte_from_80,
    continuation_faults | overlong_three | above_max_from_90,
    continuation_faults | surrogate | above_max_from_90,
    continuation_faults | surrogate | above_max_from_90,
    lead_without_continuation, lead_without_continuation, lead_without_continuation, lead_without_continuation,
}};

struct Block {
  __m256i bytes;
  __m256i before_1;  // each byte's neighbour one place back
  __m256i before_2;
  __m256i before_3;
};

LODESTOW_AVX2 inline __m256i load_32(const unsigned char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

LODESTOW_AVX2 inline __m256i table_of(const NibbleTable& table) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table.entries)));
}

// A block whose bytes before it are in the text as well: p - 3 is readable.
LODESTOW_AVX2 inline Block block_inside(const unsigned char* p) {
  return {load_32(p), load_32(p - 1), load_32(p - 2), load_32(p - 3)};
}

// The first block of a text: nothing comes before it, which counts as ASCII.
LODESTOW_AVX2 inline Block block_at_start(const unsigned char* p) {
  const __m256i bytes = load_32(p);
  // The upper half of the zeros before it, then its own lower half.
  const __m256i shifted_in = _mm256_permute2x128_si256(_mm256_setzero_si256(), bytes, 0x21);
  return {bytes, _mm256_alignr_epi8(bytes, shifted_in, 15), _mm256_alignr_epi8(bytes, shifted_in, 14),
          _mm256_alignr_epi8(bytes, shifted_in, 13)};
}

// Nonzero where the block holds a fault: a wrong pair of neighbours, a
// continuation missing or one too many after a 3- or 4-byte lead, or a NUL.
LODESTOW_AVX2 inline __m256i faults_in(const Block& block) {
  const __m256i low_nibble = _mm256_set1_epi8(0x0F);
  const __m256i first_high = _mm256_and_si256(_mm256_srli_epi16(block.before_1, 4), low_nibble);
  const __m256i first_low = _mm256_and_si256(block.before_1, low_nibble);
  const __m256i second_high = _mm256_and_si256(_mm256_srli_epi16(block.bytes, 4), low_nibble);
  const __m256i pair_faults = _mm256_and_si256(
      _mm256_and_si256(_mm256_shuffle_epi8(table_of(by_first_high_nibble), first_high),
                       _mm256_shuffle_epi8(table_of(by_first_low_nibble), first_low)),
      _mm256_shuffle_epi8(table_of(by_second_high_nibble), second_high));
  // The top bit is set where two bytes back is E0..FF or three back F0..FF:
  // exactly there a continuation must follow a continuation.
  const __m256i third_of_three_or_four = _mm256_subs_epu8(block.before_2, _mm256_set1_epi8(0xE0 - 0x80));
  const __m256i fourth_of_four = _mm256_subs_epu8(block.before_3, _mm256_set1_epi8(0xF0 - 0x80));
  const __m256i needs_two_continuations = _mm256_and_si256(_mm256_or_si256(third_of_three_or_four, fourth_of_four),
                                                           _mm256_set1_epi8(static_cast<char>(0x80)));
  const __m256i faults = _mm256_xor_si256(pair_faults, needs_two_continuations);
  return _mm256_or_si256(faults, _mm256_cmpeq_epi8(block.bytes, _mm256_setzero_si256()));
}

// Texts shorter than this are copied into a padded buffer first, so that no
// load reaches past their end.
constexpr std::size_t short_text = 64;

LODESTOW_AVX2 bool short_text_clean(const unsigned char* p, std::size_t n) {
  // Spaces around the text: ASCII before its first byte and after its last,
  // never a NUL.
  alignas(32) unsigned char padded[32 + short_text];
  std::memset(padded, ' ', sizeof padded);
  std::memcpy(padded + 32, p, n);
  __m256i faults = faults_in(block_inside(padded + 32));
  if (n > 32) faults = _mm256_or_si256(faults, faults_in(block_inside(padded + 64)));
  return _mm256_testz_si256(faults, faults) != 0;
}

// Blocks of 32 bytes from the start; the last block ends at the text's end
// and may overlap the one before it, which checks some bytes twice.
LODESTOW_AVX2 bool long_text_clean(const unsigned char* p, std::size_t n) {
  __m256i faults = faults_in(block_at_start(p));
  std::size_t i = 32;
  for (; i + 32 <= n; i += 32) faults = _mm256_or_si256(faults, faults_in(block_inside(p + i)));
  if (i < n) faults = _mm256_or_si256(faults, faults_in(block_inside(p + n - 32)));
  return _mm256_testz_si256(faults, faults) != 0;
}

LODESTOW_AVX2 bool clean_by_avx2_blocks(const unsigned char* p, std::size_t n) {
  if (n == 0) return true;
  if (ends_inside_sequence(p, n)) return false;
  return n < short_text ? short_text_clean(p, n) : long_text_clean(p, n);
}

bool machine_has_avx2() {
  __builtin_cpu_init();  // may run before the constructors that would call it
  return __builtin_cpu_supports("avx2") != 0;
}
#endif

}  // namespace

bool block_check_available() {
#if defined(LODESTOW_UTF8_BLOCKS)
  static const bool available = machine_has_avx2();
  return available;
#else
  return false;
#endif
}

bool text_clean_by_blocks(std::string_view text) {
#if defined(LODESTOW_UTF8_BLOCKS)
  if (block_check_available()) {
    return clean_by_avx2_blocks(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
#endif
  return check_text_scalar(text) == TextFault::none;
}

// Without the block check the walk alone tells, once.
TextFault check_text(std::string_view text) {
  if (block_check_available() && text_clean_by_blocks(text)) return TextFault::none;
  return check_text_scalar(text);
}

TextFault check_text_scalar(std::string_view text) {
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
