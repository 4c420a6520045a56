#include "csv/utf8.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lodestow {
namespace {

using namespace std::string_literals;

// Both paths of the check must give the scalar walk's answer for this text:
// check_text its exact fault, the block check "clean" exactly when there is
// none. Returns the scalar answer so callers can count what they covered.
TextFault expect_paths_agree(const std::string& text) {
  const TextFault expected = check_text_scalar(text);
  EXPECT_EQ(check_text(text), expected) << testing::PrintToString(text);
  EXPECT_EQ(text_clean_by_blocks(text), expected == TextFault::none) << testing::PrintToString(text);
  return expected;
}

// Without this the block check could be silently switched off and every
// comparison below would compare the scalar walk with itself.
TEST(TextCheck, BlocksAreUsedWhereTheMachineHasAvx2) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
  EXPECT_EQ(block_check_available(), __builtin_cpu_supports("avx2") != 0);
#else
  EXPECT_FALSE(block_check_available());
#endif
}

// The boundaries of well-formed UTF-8, each as a whole text and inside
// texts long enough for whole blocks and for an overlapping last block.
TEST(TextCheck, BoundariesOfWellFormedText) {
  struct Case {
    std::string text;
    TextFault fault;
  };
  const Case cases[] = {
      {"", TextFault::none},
      {"Müsli Beere", TextFault::none},
      {"Ø 30 cm, 🌱 vegan, pièce, 抹茶ラテ", TextFault::none},
      {"\x7F", TextFault::none},
      {"\xC2\x80", TextFault::none},               // U+0080
      {"\xDF\xBF", TextFault::none},               // U+07FF
      {"\xE0\xA0\x80", TextFault::none},           // U+0800
      {"\xED\x9F\xBF", TextFault::none},           // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", TextFault::none},           // U+E000, just above them
      {"\xEF\xBF\xBF", TextFault::none},           // U+FFFF
      {"\xF0\x90\x80\x80", TextFault::none},       // U+10000
      {"\xF4\x8F\xBF\xBF", TextFault::none},       // U+10FFFF
      {"\x80", TextFault::invalid_utf8},           // a continuation on its own
      {"\xC0\xAF", TextFault::invalid_utf8},       // overlong '/'
      {"\xC1\xBF", TextFault::invalid_utf8},       // overlong
      {"\xE0\x9F\xBF", TextFault::invalid_utf8},   // overlong
      {"\xF0\x8F\xBF\xBF", TextFault::invalid_utf8},  // overlong
      {"\xED\xA0\x80", TextFault::invalid_utf8},   // U+D800
      {"\xED\xBF\xBF", TextFault::invalid_utf8},   // U+DFFF
      {"\xF4\x90\x80\x80", TextFault::invalid_utf8},  // U+110000
      {"\xF5\x80\x80\x80", TextFault::invalid_utf8},
      {"\xFF", TextFault::invalid_utf8},
      {"\xC3", TextFault::invalid_utf8},           // cut short at the end
      {"\xE2\x82", TextFault::invalid_utf8},
      {"\xF0\x9F\x8C", TextFault::invalid_utf8},
      {"\xC3\xBC\xBC", TextFault::invalid_utf8},   // one continuation too many
      {"\xE2\x82\xAC\x80", TextFault::invalid_utf8},
      {"\xF0\x9F\x8C\xB1\x80", TextFault::invalid_utf8},
      {"\xE2\x82x", TextFault::invalid_utf8},      // cut short before ASCII
      {"\xF0\x9F\x8Cx", TextFault::invalid_utf8},
      {"\0"s, TextFault::nul_byte},
  };
  const std::string before(70, 'a');
  for (const Case& c : cases) {
    for (const std::string& text : {c.text, before + c.text, c.text + before, before + c.text + "z"}) {
      EXPECT_EQ(check_text(text), c.fault) << testing::PrintToString(text);
      EXPECT_EQ(text_clean_by_blocks(text), c.fault == TextFault::none) << testing::PrintToString(text);
    }
  }
}

// The scalar walk reports the first fault in the text; the block check only
// says "not clean", so the fault reported must not change with the path.
TEST(TextCheck, TheFirstFaultInTheTextIsReported) {
  const std::string bad_sequences[] = {"\xFF", "\xC3", "\x80", "\xED\xA0\x80", "\xE2\x82", "\xF4\x90\x80\x80"};
  for (const std::string& bad : bad_sequences) {
    for (std::size_t padding : {0, 5, 31, 40, 80}) {
      const std::string filler(padding, 'x');
      const std::string nul_first = filler + "\0"s + filler + bad + filler;
      const std::string bad_first = filler + bad + filler + "\0"s + filler;
      const std::string nul_right_after = filler + bad + "\0"s;
      EXPECT_EQ(check_text(nul_first), TextFault::nul_byte) << testing::PrintToString(nul_first);
      EXPECT_EQ(check_text(bad_first), TextFault::invalid_utf8) << testing::PrintToString(bad_first);
      EXPECT_EQ(check_text(nul_right_after), TextFault::invalid_utf8) << testing::PrintToString(nul_right_after);
    }
  }
}

// Byte values on both sides of every boundary the checks tell apart: ASCII,
// each kind of continuation, each kind of lead, and bytes never allowed.
constexpr std::array<unsigned char, 22> telling_bytes = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                                         0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED,
                                                         0xEF, 0xF0, 0xF3, 0xF4, 0xF5, 0xFF};

// Backgrounds the sequences are put into: plain ASCII, and text with
// characters of every length (a sequence put inside one breaks it).
const std::vector<std::string>& backgrounds() {
  static const std::vector<std::string> all = {
      std::string(64, 'k'),
      "Käse \xE2\x98\x95 Lakrids \xF0\x9F\x8D\xAC \xC3\x98l, pi\xC3\xA8" "ce \xE6\x8A\xB9\xE8\x8C\xB6 M\xC3\xBCsli!",
      std::string(40, 'k'),  // shorter than two blocks
  };
  return all;
}

// Runs expect_paths_agree with the sequence put in at every offset of every
// background, and also written over the bytes at that offset.
void put_everywhere(const std::string& sequence) {
  for (const std::string& background : backgrounds()) {
    for (std::size_t at = 0; at <= background.size(); ++at) {
      std::string inserted = background;
      inserted.insert(at, sequence);
      expect_paths_agree(inserted);
      if (at + sequence.size() <= background.size()) {
        std::string overwritten = background;
        overwritten.replace(at, sequence.size(), sequence);
        expect_paths_agree(overwritten);
      }
    }
  }
}

// Runs expect_paths_agree with the sequence at the start and at the end of
// ASCII texts of every length up to three blocks: the sequence's bytes fall
// on every place of a block, of the padded copy of a short text, and of the
// last block of a long one.
void put_at_both_ends(const std::string& sequence) {
  for (std::size_t length = 0; length <= 96; ++length) {
    const std::string ascii(length, 'k');
    expect_paths_agree(ascii + sequence);
    expect_paths_agree(sequence + ascii);
  }
}

TEST(TextCheck, EveryOneAndTwoByteSequenceAtEveryOffset) {
  for (int first = 0; first < 256; ++first) {
    put_everywhere(std::string(1, static_cast<char>(first)));
    put_at_both_ends(std::string(1, static_cast<char>(first)));
    for (int second = 0; second < 256; ++second) {
      const std::string pair{static_cast<char>(first), static_cast<char>(second)};
      put_everywhere(pair);
      put_at_both_ends(pair);
    }
  }
}

TEST(TextCheck, EveryThreeByteSequenceOfTellingBytesAtEveryOffset) {
  for (unsigned char a : telling_bytes) {
    for (unsigned char b : telling_bytes) {
      for (unsigned char c : telling_bytes) {
        const std::string three{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
        put_everywhere(three);
        put_at_both_ends(three);
      }
    }
  }
}

TEST(TextCheck, EveryFourByteSequenceOfTellingBytesAroundBlockEdges) {
  std::size_t clean = 0;
  for (unsigned char a : telling_bytes) {
    for (unsigned char b : telling_bytes) {
      for (unsigned char c : telling_bytes) {
        for (unsigned char d : telling_bytes) {
          const std::string four{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                                 static_cast<char>(d)};
          for (std::size_t at : {0, 29, 31, 33, 62, 64}) {
            std::string text = backgrounds()[0];
            text.insert(at, four);
            clean += expect_paths_agree(text) == TextFault::none;
          }
          clean += expect_paths_agree(four) == TextFault::none;
        }
      }
    }
  }
  EXPECT_GT(clean, 0u);  // some of them are well-formed, so both answers were compared
}

// splitmix64: the same sequence on every machine, so a failure repeats.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

 private:
  std::uint64_t state_;
};

// Mostly well-formed characters of every length, now and then a telling
// byte, a random byte or a NUL: texts near the line between clean and not.
std::string utf8_like_text(Random& random) {
  static const std::string characters[] = {"a", " ", ",", "\xC3\xBC", "\xC3\x98", "\xDF\xBF",
                                           "\xE2\x98\x95", "\xED\x9F\xBF", "\xEF\xBF\xBF", "\xE0\xA0\x80",
                                           "\xF0\x9F\x8C\xB1", "\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80"};
  const std::size_t length = random.below(random.below(8) == 0 ? 400 : 200);
  std::string text;
  const std::size_t fault_rate = 1 + random.below(400);
  while (text.size() < length) {
    const std::size_t roll = random.below(fault_rate * 4);
    if (roll == 0) {
      text += static_cast<char>(telling_bytes[random.below(telling_bytes.size())]);
    } else if (roll == 1) {
      text += static_cast<char>(random.below(256));
    } else if (roll == 2 && random.below(4) == 0) {
      text += '\0';
    } else {
      text += characters[random.below(std::size(characters))];
    }
  }
  return text;
}

TEST(TextCheck, RandomUtf8LikeTexts) {
  Random random(22);
  std::size_t clean = 0;
  std::size_t invalid = 0;
  std::size_t nul = 0;
  for (int i = 0; i < 300000; ++i) {
    switch (expect_paths_agree(utf8_like_text(random))) {
      case TextFault::none:
        ++clean;
        break;
      case TextFault::invalid_utf8:
        ++invalid;
        break;
      case TextFault::nul_byte:
        ++nul;
        break;
    }
  }
  // Each answer came up often, so each was compared many times.
  EXPECT_GT(clean, 10000u);
  EXPECT_GT(invalid, 10000u);
  EXPECT_GT(nul, 1000u);
}

}  // namespace
}  // namespace lodestow
