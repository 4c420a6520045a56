/*
 * Turns the run's options into text lines and prints them between two rules. make_banner only
 * builds the lines and print_banner sends them to the console. Both read the options as they
 * stand, so defaults and credentials must be settled before the call.
 */
#include "cli/banner.h"

#include <fmt/core.h>

#include "base/console_messages.h"
#include "base/token_preview.h"
#include "service/base_address.h"

namespace lodestow {
namespace {

// A name is shown as a quoted literal: single quotes, or double quotes when
// it holds a single quote and no double quote; backslashes and the chosen
// quote are escaped.
std::string quoted_name(const std::string& name) {
  // O'Neil becomes "O'Neil" with nothing escaped; a name holding both kinds of quote stays in
  // single quotes, and its single quotes get a backslash.
  char quote = (name.find('\'') != std::string::npos && name.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, quote);
  for (char c : name) {
    if (c == '\\' || c == quote) out.push_back('\\');
    out.push_back(c);
  }
  out.push_back(quote);
  return out;
}

// Labels are padded to 21 columns so the values line up; a longer label would push its value to
// the right.
std::string setting(const char* label, const std::string& value) { return fmt::format("\t{:<21}{}", label, value); }

std::string shown_identity(const Options& o) {
  // The user name wins over the token, so the token's preview appears only once the user is absent
  // or empty. With neither, the line shows just "...".
  if (o.user && !o.user->empty()) return *o.user;
  return token_preview(o.token.value_or(""));
}

}  // namespace

std::string bracketed_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted_name(names[i]);
  }
  return out + "]";
}

Banner make_banner(const Options& s, std::string_view log_path) {
  Banner banner{std::string(62, '='), "Running utility with these settings\n", {}};
  banner.settings = {
      setting("Server", without_password(s.server)),
      setting("Username/token", shown_identity(s)),
      setting("Input File", s.csv),
      setting("Log File", std::string(log_path)),
      setting("Data key", s.key),
      setting("Mandatory Fields", bracketed_list(s.mandatory)),
      setting("Verbose Logging", s.verbose ? "True" : "False"),
  };
  if (s.dry_run) banner.settings.push_back(setting("Dry Run", "True"));
  // One batch at a time is left unlisted; 0 is shown as "auto".
  if (s.parallel != 1) {
    banner.settings.push_back(setting("Parallel batches", s.parallel == 0 ? "auto" : std::to_string(s.parallel)));
  }
  if (s.keep_going) banner.settings.push_back(setting("Rejects File", s.rejects.value_or("")));
  return banner;
}

void print_banner(const Options& options, std::string_view log_path) {
  Banner banner = make_banner(options, log_path);
  print_line(banner.rule);
  print_success(banner.heading);
  for (const auto& line : banner.settings) print_line(line);
  print_line(banner.rule);
}

}  // namespace lodestow
