#include "cli/option_suggestion.h"

#include <algorithm>

namespace lodestow {
namespace {

constexpr std::size_t most_edits = 2;

// Optimal string alignment distance: insertions, deletions, substitutions
// and swaps of two neighbours each count one.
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

}  // namespace

std::optional<std::string> closest_option(std::string_view given, const std::vector<std::string>& names) {
  // "-dry-run" is a long option with a dash left out; "-V" is a short one.
  if (given.size() < 3 || given[0] != '-') return std::nullopt;
  given = given.substr(0, given.find('='));  // "--tokn=abc": the value is no part of the name
  std::optional<std::string> closest;
  std::size_t fewest = most_edits + 1;
  for (const std::string& name : names) {
    if (!name.starts_with("--") || name == given) continue;
    // Lengths further apart than the edits allowed need more of them; and a
    // huge argument costs nothing.
    if (given.size() > name.size() + most_edits || name.size() > given.size() + most_edits) continue;
    const std::size_t edits = edits_between(given, name);
    if (edits < fewest) {
      fewest = edits;
      closest = name;
    }
  }
  return closest;
}

}  // namespace lodestow
