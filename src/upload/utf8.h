#pragma once
#include <cstddef>
#include <string_view>

namespace lodestow {

enum class TextFault { none, invalid_utf8, nul_byte };

// Checks that text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF) and holds no NUL byte.
TextFault check_text(std::string_view text);

}  // namespace lodestow
