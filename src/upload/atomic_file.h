#pragma once
// Replaces a file so that at every instant the path holds either the old
// content or the new, complete one: the new content goes to a temporary file
// in the same folder, is flushed and fsync'ed, renamed over the old file, and
// the folder is fsync'ed so the rename itself survives a power cut.
//
// The temporary file gets a name of its own (mkstemp: a fresh name, created
// with O_EXCL), so nothing already at a fixed name (a FIFO, another user's
// file, a link) can be opened in its place. It takes the permission bits of
// the file it replaces, so a log the user made private stays private.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lodestow {

class FileWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An open file descriptor, closed when this goes.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& other) noexcept : fd_(other.release()) {}
  OpenFile& operator=(OpenFile&& other) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Throws FileWriteError (the system's reason) and leaves the old file as it
// was. Returns the new file, open for writing, for a caller that goes on
// writing to it in place.
OpenFile replace_file_atomically(const std::string& path, const std::vector<std::string_view>& pieces);

// The temporary files replace_file_atomically makes for path are named
// path + this + six characters.
inline constexpr std::string_view temporary_infix = ".tmp.";

// Removes the temporary files that runs killed inside a replacement left
// for path. Only for a caller that holds the path's lock: no other run can
// be writing one of them then.
void remove_stale_temporaries(const std::string& path);

}  // namespace lodestow
