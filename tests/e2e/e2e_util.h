#pragma once
// Small helpers shared by the end-to-end tests.
#include <sstream>
#include <string>
#include <vector>

namespace lodestow::testing {

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// How many times part occurs in text (overlaps counted).
inline std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The output after the banner (after its second rule of "=").
inline std::string after_banner(const std::string& output) {
  const std::string rule(62, '=');
  auto first = output.find(rule);
  if (first == std::string::npos) return output;
  auto second = output.find(rule, first + rule.size());
  if (second == std::string::npos) return output;
  return output.substr(second + rule.size() + 1);
}

// Verbose lines start with a time of day; this drops it.
inline std::string without_times(const std::string& output) {
  std::string out;
  for (const auto& line : lines_of(output)) {
    bool timed = line.size() > 9 && line[2] == ':' && line[5] == ':' && std::isdigit(static_cast<unsigned char>(line[0]));
    out += timed ? line.substr(line.find(' ') + 1) : line;
    out += '\n';
  }
  return out;
}

// Without a terminal, progress lines ("Posted 1/3 batches, ...") come at
// every tenth of the batches; their rates and times vary. This drops them.
inline std::string without_progress_lines(const std::string& output) {
  std::string out;
  for (const auto& line : lines_of(output)) {
    if (line.starts_with("Posted ") && line.find(" batches, ") != std::string::npos) continue;
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace lodestow::testing
