#pragma once
// "Did you mean ...?": the name meant by one mistyped, among the names there
// are. A name within two edits (a letter added, left out, changed, or two
// neighbours swapped) counts as meant; one that differs in case alone is
// preferred to any other, since "Batch" for "batch" is the commonest slip.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lodestow {

inline constexpr std::size_t most_edits_meant = 2;

// Optimal string alignment distance: insertions, deletions, substitutions
// and swaps of two neighbours each count one.
std::size_t edits_between(std::string_view a, std::string_view b);

// The closest of names to given other than given itself, or none within
// most_edits_meant.
std::optional<std::string> closest_name(std::string_view given, const std::vector<std::string>& names);

}  // namespace lodestow
