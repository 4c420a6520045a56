// The hash's values are stored on disk beside the progress log: a build
// that hashed the same bytes differently would take every stored row for a
// changed one. These values were written by the first build that stored
// them; every piece length from 0 to 31 is here, as the last word of a
// piece is read in several ways by its length.
#include "base/stable_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace lodestow {
namespace {

const std::string mixed_bytes("\xC3\xBC\x00\x7F\x80\xFF"
                              "abcdefghijklmnopqrstu\xF0\x9F\x8C\xB1",
                              31);

TEST(StableHash, EveryPieceLengthHashesAsItAlwaysHas) {
  constexpr std::uint64_t stored[] = {
      0xb84dd2547fd41737ULL, 0xbd061f76c5ea386cULL, 0x8420563cb349209eULL, 0x0d0afaa5b269e045ULL,
      0x86f0b2f0dc976ca7ULL, 0x4b588869ac00982dULL, 0xcffaadfba8f20798ULL, 0xe35df3b9f040df64ULL,
      0xe7cfe4382bf6ed6fULL, 0xc313ed49ea721380ULL, 0xd39e7f08ca20d2a9ULL, 0xa1c4ac6f03cdefeaULL,
      0xc63022c711037633ULL, 0x6e21ad0e5d898f84ULL, 0x2d8d57ba8d5114a3ULL, 0xccc305e2788e4109ULL,
      0x6da55432b0b74f9fULL, 0x000e57a9bf03e725ULL, 0x337c7d0d5a0ce8e3ULL, 0x7eda31414fa3ea9eULL,
      0xf4c8c39829fb0d7fULL, 0x0cec7249291382c7ULL, 0x7c27d50c7ed185c5ULL, 0x31f29131e4b23a0cULL,
      0x9a4f47037e67e688ULL, 0x4ed6899c1ca05eadULL, 0x2297bd008ff58105ULL, 0x178d8eba336ac5d3ULL,
      0x753e04dd09e98c6cULL, 0x6264436b34a4f700ULL, 0x449618cc4ef404b1ULL, 0x7c7f359284bcb4c7ULL,
  };
  for (std::size_t length = 0; length <= mixed_bytes.size(); ++length) {
    EXPECT_EQ(stable_hash(std::string_view(mixed_bytes).substr(0, length)), stored[length]) << "length " << length;
  }
}

TEST(StableHash, PiecesNumbersAndSeedsHashAsTheyAlwaysHave) {
  StableHasher hasher(42);
  hasher.add(std::string_view(mixed_bytes).substr(0, 13));
  hasher.add(std::uint64_t{7});
  hasher.add(std::string_view(mixed_bytes).substr(3, 5));
  EXPECT_EQ(hasher.value(), 0x1588705dc7bb6239ULL);
}

}  // namespace
}  // namespace lodestow
