/*
 * Checks the classification of single bytes over all 256 values, then the search for the first
 * control character in a text, where an allowed one is passed over.
 */
#include "base/control_characters.h"

#include <gtest/gtest.h>

#include <string>

namespace lodestow {
namespace {

TEST(ControlCharacters, EveryC0ByteAndDeleteCountNothingElseDoes) {
  for (int byte = 0; byte < 256; ++byte) {
    const bool expected = byte < 0x20 || byte == 0x7f;
    EXPECT_EQ(is_control_character(static_cast<char>(byte)), expected) << byte;
  }
}

TEST(ControlCharacters, FindsTheFirstOneUnlessAllowed) {
  struct Case {
    std::string text;
    std::string allowed;
    std::string_view::size_type at;
  };
  // Positions count bytes: the two-byte é puts the delete byte at 6. The explicit length 3 keeps
  // the NUL inside its text.
  const Case cases[] = {
      {"token", "", std::string_view::npos},
      {"to\tken", "", 2},
      {"to\tken", "\t", std::string_view::npos},
      {"to\tk\ren", "\t", 4},
      {"caf\xc3\xa9 \x7f", "", 6},
      {std::string("a\0b", 3), "", 1},
      {"line\n", "", 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_control_character(c.text, c.allowed), c.at) << c.text;
    EXPECT_EQ(has_control_character(c.text, c.allowed), c.at != std::string_view::npos) << c.text;
  }
}

}  // namespace
}  // namespace lodestow
