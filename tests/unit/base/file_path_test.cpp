#include "base/file_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/sandbox.h"

namespace lodestow {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(RealFilePath, LinksAreFollowedToTheirTargetAndFoldersToTheirRealPath) {
  TempDir dir;
  const std::string root = std::filesystem::canonical(dir.path()).string();
  std::filesystem::create_directories(root + "/a/b");
  write_file(root + "/a/b/log", "");
  ASSERT_EQ(::symlink("b/log", (root + "/a/rel").c_str()), 0);           // relative to its own folder
  ASSERT_EQ(::symlink((root + "/a/rel").c_str(), (root + "/abs").c_str()), 0);  // a link to a link
  ASSERT_EQ(::symlink("a/b/missing", (root + "/dangling").c_str()), 0);  // to a file not made yet
  ASSERT_EQ(::symlink("a", (root + "/folder_link").c_str()), 0);
  ASSERT_EQ(::symlink("loop", (root + "/loop").c_str()), 0);
  struct Case {
    std::string given;
    std::string real;
  };
  const std::vector<Case> cases = {
      {root + "/a/b/log", root + "/a/b/log"},
      {root + "/a/rel", root + "/a/b/log"},
      {root + "/abs", root + "/a/b/log"},
      {root + "/dangling", root + "/a/b/missing"},
      {root + "/folder_link/b/../b/log", root + "/a/b/log"},
      {root + "/a/b/new", root + "/a/b/new"},
      // Left as given: a loop, a missing folder, no file name.
      {root + "/loop", root + "/loop"},
      {root + "/none/log", root + "/none/log"},
      {root + "/a/..", root + "/a/.."},
  };
  for (const Case& c : cases) EXPECT_EQ(real_file_path(c.given), c.real) << c.given;

  const std::string here = std::filesystem::current_path().string();
  std::filesystem::current_path(root + "/a");
  EXPECT_EQ(real_file_path("rel"), root + "/a/b/log");
  EXPECT_EQ(real_file_path("plain"), root + "/a/plain");
  std::filesystem::current_path(here);
}

// A file written by rename lands at its folder's real path with its own
// name, a link there replaced rather than followed, whether it exists yet
// or not.
TEST(PathInRealFolder, TheRealFolderWithTheNameAsGiven) {
  TempDir dir;
  const std::string root = std::filesystem::canonical(dir.path()).string();
  std::filesystem::create_directories(root + "/a/b");
  ASSERT_EQ(::symlink("a", (root + "/folder_link").c_str()), 0);
  ASSERT_EQ(::symlink("b/target", (root + "/a/file_link").c_str()), 0);
  struct Case {
    std::string given;
    std::string named;
  };
  const std::vector<Case> cases = {
      {root + "/a/new.log", root + "/a/new.log"},
      {root + "/folder_link/b/../new.log", root + "/a/new.log"},
      {root + "/a/file_link", root + "/a/file_link"},
      {root + "/none/../a/./new.log", root + "/a/new.log"},  // no such folder: by its spelling
  };
  for (const Case& c : cases) EXPECT_EQ(path_in_real_folder(c.given), c.named) << c.given;

  const std::string here = std::filesystem::current_path().string();
  std::filesystem::current_path(root + "/a");
  EXPECT_EQ(path_in_real_folder("new.log"), root + "/a/new.log");
  EXPECT_EQ(path_in_real_folder("./b/../new.log"), root + "/a/new.log");
  std::filesystem::current_path(here);
}

}  // namespace
}  // namespace lodestow
