#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace lodestow {

enum class TextFault { none, invalid_utf8, nul_byte };

// Checks that text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF) and holds no NUL byte.
TextFault check_text(std::string_view text);

// text with every byte that does not belong to a well-formed character (and
// every NUL) replaced by U+FFFD: for writing text of unknown origin into a
// UTF-8 file.
std::string valid_utf8(std::string_view text);

// The first max_characters characters of UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t max_characters);

}  // namespace lodestow
