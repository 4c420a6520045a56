#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace lodestow {

enum class TextFault { none, invalid_utf8, nul_byte };

// Checks that text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF) and holds no NUL byte.
TextFault check_text(std::string_view text);

// The two ways check_text works, for the tests and benchmarks that compare
// them. check_text_scalar walks the text one character at a time and reports
// the first fault it meets. text_clean_by_blocks is true exactly when the
// text has no fault; it checks 32 bytes at a time where
// block_check_available() (x86-64 with AVX2), and walks the text elsewhere.
TextFault check_text_scalar(std::string_view text);
bool block_check_available();
bool text_clean_by_blocks(std::string_view text);

// text with every byte that does not belong to a well-formed character (and
// every NUL) replaced by U+FFFD: for writing text of unknown origin into a
// UTF-8 file.
std::string valid_utf8(std::string_view text);

// The first max_characters characters of UTF-8 text.
std::string_view first_characters(std::string_view text, std::size_t max_characters);

}  // namespace lodestow
