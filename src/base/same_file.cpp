#include "base/same_file.h"

#include <sys/stat.h>

#include <filesystem>

namespace lodestow {

bool names_same_file(const std::string& a, const std::string& b) {
  struct stat info_a {};
  struct stat info_b {};
  const bool a_exists = ::stat(a.c_str(), &info_a) == 0;
  const bool b_exists = ::stat(b.c_str(), &info_b) == 0;
  if (a_exists && b_exists) return info_a.st_dev == info_b.st_dev && info_a.st_ino == info_b.st_ino;
  if (a_exists || b_exists) return false;
  std::error_code error_a;
  std::error_code error_b;
  auto resolved_a = std::filesystem::weakly_canonical(a, error_a);
  auto resolved_b = std::filesystem::weakly_canonical(b, error_b);
  return !error_a && !error_b && resolved_a == resolved_b;
}

}  // namespace lodestow
