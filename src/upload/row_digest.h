#pragma once
// The digest of a row as it is sent: each field's name and value in the
// header's order, the key as normalized. Values are those the CSV reader
// gives, so quoting, line ends and a byte-order mark leave it alone, while
// any change to a name or a value (an empty value and a missing one are
// not the same) changes it. Never 0, which the digest file keeps for "none".
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "csv/row.h"

namespace lodestow {

std::uint64_t row_digest(const Header& header, const Fields& fields, std::size_t key_column,
                         std::string_view key_value);

}  // namespace lodestow
