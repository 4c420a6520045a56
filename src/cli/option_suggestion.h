#pragma once
// "Did you mean --dry-run?" for a mistyped long option.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lodestow {

// The one of names (long options, "--dry-run") closest to given ("--dryrun",
// "--dry_run=1"), when it is at most two edits away (a letter added, left
// out, changed, or two neighbours swapped). Short options ("-V") get none:
// every other short option is within two edits of them.
std::optional<std::string> closest_option(std::string_view given, const std::vector<std::string>& names);

}  // namespace lodestow
