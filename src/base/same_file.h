#pragma once
#include <string>

namespace lodestow {

// Whether two paths name one file, or would once it is written: the same
// device and inode when both exist (links included), or the same file by
// name whether or not it exists yet: the real path of its folder with its
// own name (file_path.h), once as given and once with a link at the name
// followed to what it leads to. The folders are compared by device and
// inode too, so one folder seen through two mounts is one folder.
bool names_same_file(const std::string& a, const std::string& b);

}  // namespace lodestow
