#pragma once
// A number with its noun in the right form: "1 row", "0 rows", "2 rows".
#include <cstdint>
#include <string>
#include <string_view>

namespace lodestow {

inline std::string counted(std::uint64_t count, std::string_view one, std::string_view many) {
  std::string out = std::to_string(count);
  out += ' ';
  out += count == 1 ? one : many;
  return out;
}

}  // namespace lodestow
