#include "base/closest_name.h"

#include <algorithm>

#include "base/ascii_case.h"

namespace lodestow {

std::size_t edits_between(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::optional<std::string> closest_name(std::string_view given, const std::vector<std::string>& names) {
  // Names are compared whole: a long one (a header cell of a file gone wrong)
  // would cost its length squared, and is no name anybody mistyped.
  constexpr std::size_t longest_compared = 256;
  if (given.size() > longest_compared) return std::nullopt;
  const std::string lower = ascii_lower(given);
  std::optional<std::string> closest;
  std::size_t fewest = most_edits_meant + 1;
  for (const std::string& name : names) {
    if (name == given) continue;
    // Lengths further apart than the edits allowed need more of them.
    if (given.size() > name.size() + most_edits_meant || name.size() > given.size() + most_edits_meant) continue;
    if (ascii_lower(name) == lower) return name;
    const std::size_t edits = edits_between(given, name);
    if (edits < fewest) {
      fewest = edits;
      closest = name;
    }
  }
  return closest;
}

}  // namespace lodestow
