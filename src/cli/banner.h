#pragma once
// The settings banner printed before every run, read from the options as
// the run will use them.
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"

namespace lodestow {

// ['batch', 'expiry'], or [] for no names.
std::string bracketed_list(const std::vector<std::string>& names);

// The banner's lines; the second is the success message, which ends with its
// own line feed.
struct Banner {
  std::string rule;
  std::string heading;
  std::vector<std::string> settings;
};
// log_path: the progress log's path as the run names it.
Banner make_banner(const Options& options, std::string_view log_path);

void print_banner(const Options& options, std::string_view log_path);

}  // namespace lodestow
