#include "base/same_file.h"

#include <sys/stat.h>

#include <array>

#include "base/file_path.h"

namespace lodestow {
namespace {

// A file written by rename replaces the name it is given; a file read or
// written in place (the progress log) is the one a link there leads to.
// Two paths that agree on either are one file to a run that uses both.
std::array<std::string, 2> names_of(const std::string& path) {
  return {path_in_real_folder(path), real_file_path(path_in_real_folder(path))};
}

}  // namespace

bool names_same_file(const std::string& a, const std::string& b) {
  struct stat info_a {};
  struct stat info_b {};
  if (::stat(a.c_str(), &info_a) == 0 && ::stat(b.c_str(), &info_b) == 0 && info_a.st_dev == info_b.st_dev &&
      info_a.st_ino == info_b.st_ino) {
    return true;
  }
  for (const std::string& name_a : names_of(a)) {
    for (const std::string& name_b : names_of(b)) {
      if (name_a == name_b) return true;
    }
  }
  return false;
}

}  // namespace lodestow
