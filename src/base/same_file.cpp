#include "base/same_file.h"

#include <sys/stat.h>

#include <array>
#include <optional>

#include "base/file_path.h"

namespace lodestow {
namespace {

// A file written by rename replaces the name it is given; a file read or
// written in place (the progress log) is the one a link there leads to.
// Two paths that agree on either are one file to a run that uses both.
std::array<std::string, 2> names_of(const std::string& path) {
  return {path_in_real_folder(path), real_file_path(path_in_real_folder(path))};
}

// A name in a folder known by its device and inode: one folder seen through
// two mounts (a bind mount) has two real paths but one identity.
struct NameInFolder {
  dev_t device;
  ino_t inode;
  std::string name;
  bool operator==(const NameInFolder&) const = default;
};

std::optional<NameInFolder> name_in_folder(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  struct stat folder {};
  if (::stat(folder_of(path).c_str(), &folder) != 0) return std::nullopt;
  return NameInFolder{folder.st_dev, folder.st_ino, name};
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
      const std::optional<NameInFolder> in_a = name_in_folder(name_a);
      if (in_a && in_a == name_in_folder(name_b)) return true;
    }
  }
  return false;
}

}  // namespace lodestow
