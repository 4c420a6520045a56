#pragma once
// The settings banner printed before every run.
#include <string>
#include <vector>

namespace lodestow {

struct BannerSettings {
  std::string server;
  std::string user;   // empty when there is none
  std::string token;  // empty when there is none
  std::string csv_path;
  std::string log_path;
  std::string key;
  std::vector<std::string> mandatory;
  bool verbose = false;
  bool dry_run = false;
  int parallel = 1;
};

// ['batch', 'expiry'], or [] for no names.
std::string bracketed_list(const std::vector<std::string>& names);

// The banner's lines; the second is the success message, which ends with its
// own line feed.
struct Banner {
  std::string rule;
  std::string heading;
  std::vector<std::string> settings;
};
Banner make_banner(const BannerSettings& settings);

void print_banner(const BannerSettings& settings);

}  // namespace lodestow
