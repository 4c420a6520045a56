/*
 * Turns different spellings of a file's path into one string. Both path functions resolve the
 * folder with realpath and put the file's own name back, so the file need not exist.
 * real_file_path follows links at the name first; path_in_real_folder keeps the name as given.
 */
#include "base/file_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace lodestow {
namespace {

// The system gives up after 40 links in a row; so does this.
constexpr int most_links = 40;

bool is_link(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::string link_target(const std::string& link) {
  std::string target(PATH_MAX, '\0');
  const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
  // readlink cuts a long target without an error, so a full buffer counts as failure. The empty
  // result makes real_file_path give back its original path.
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return {};
  target.resize(static_cast<std::size_t>(length));
  if (target.front() == '/') return target;
  // A relative target counts from the link's own folder: "/a/b" pointing to "../c" becomes
  // "/a/../c", which realpath tidies later.
  return folder_of(link) + "/" + target;
}

}  // namespace

std::string folder_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string path_in_real_folder(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::unique_ptr<char, decltype(&std::free)> folder(::realpath(folder_of(path).c_str(), nullptr), &std::free);
  if (!folder || name.empty() || name == "." || name == "..") {
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(path, error);
    return (error ? std::filesystem::path(path) : absolute).lexically_normal().string();
  }
  const std::string real_folder = folder.get();
  // The root is the one real path that ends in a slash; emptying it gives "/name" rather than
  // "//name".
  return (real_folder == "/" ? "" : real_folder) + "/" + name;
}

std::string real_file_path(const std::string& path) {
  std::string followed = path;
  for (int links = 0; is_link(followed); ++links) {
    std::string target = link_target(followed);
    // links counts from 0, so 40 links are followed and a 41st gives up.
    if (target.empty() || links == most_links) return path;
    followed = std::move(target);
  }
  const auto slash = followed.rfind('/');
  const std::string name = slash == std::string::npos ? followed : followed.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return path;
  const std::unique_ptr<char, decltype(&std::free)> folder(::realpath(folder_of(followed).c_str(), nullptr),
                                                            &std::free);
  if (!folder) return path;
  const std::string real_folder = folder.get();
  return (real_folder == "/" ? "" : real_folder) + "/" + name;
}

}  // namespace lodestow
