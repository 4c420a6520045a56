#pragma once
// Replaces a file so that at every instant the path holds either the old
// content or the new, complete one: the new content goes to a temporary file
// in the same folder, is flushed and fsync'ed, renamed over the old file, and
// the folder is fsync'ed so the rename itself survives a power cut.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lodestow {

class FileWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws FileWriteError (the system's reason) and leaves the old file as it was.
void replace_file_atomically(const std::string& path, const std::vector<std::string_view>& pieces);

}  // namespace lodestow
