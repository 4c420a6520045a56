#include "upload/row_digest.h"

#include "base/stable_hash.h"

namespace lodestow {
namespace {

// Each piece goes in after a word holding its length and kind, so that no
// two different rows feed the hasher the same words.
constexpr std::uint64_t null_value = std::uint64_t{1} << 63;

// Inlined, so that the hasher's state stays in a register along the row.
[[gnu::always_inline]] inline void add_text(StableHasher& hasher, std::string_view text) {
  hasher.add(std::uint64_t{text.size()});
  hasher.add(text);
}

}  // namespace

std::uint64_t row_digest(const Header& header, const Fields& fields, std::size_t key_column,
                         std::string_view key_value) {
  StableHasher hasher;
  const auto& names = header.names();
  hasher.add(std::uint64_t{names.size()});
  for (std::size_t column = 0; column < names.size(); ++column) {
    add_text(hasher, names[column]);
    if (column == key_column) {
      add_text(hasher, key_value);
    } else if (auto value = value_at(fields, column)) {
      add_text(hasher, *value);
    } else {
      hasher.add(null_value);
    }
  }
  const std::uint64_t digest = hasher.value();
  return digest == 0 ? 1 : digest;
}

}  // namespace lodestow
