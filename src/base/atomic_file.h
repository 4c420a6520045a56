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

// Syncs the folder that holds path, so that a name just made there (a file
// created or renamed into it) survives a power cut. Best effort: some file
// systems refuse fsync on folders.
void sync_folder_of(const std::string& path);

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

// The temporary files made for path are named path + this + six characters.
inline constexpr std::string_view temporary_infix = ".tmp.";

// A file written as a stream and put in place whole: the bytes go to the
// temporary file, buffered, and only commit() renames it over the target.
// Until then the target keeps what it held; a file dropped before commit()
// (an error, a run that ends early) is removed, so no reader ever sees half
// of it. Every call throws FileWriteError with the system's reason.
class StagedFile {
 public:
  explicit StagedFile(std::string path);
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  void write(std::string_view bytes);
  // Writes what is buffered, syncs, renames over the target and syncs the
  // folder. Returns the new file, still open, for a caller that goes on
  // writing to it in place.
  OpenFile commit();

  const std::string& path() const { return path_; }

 private:
  void flush();

  std::string path_;
  std::string staged_path_;
  OpenFile file_;
  std::string buffer_;
  bool committed_ = false;
};

// The whole of a file at once, through a StagedFile. Throws FileWriteError
// and leaves the old file as it was.
OpenFile replace_file_atomically(const std::string& path, const std::vector<std::string_view>& pieces);

// Removes the temporary files that runs killed inside a replacement left
// for path. Only for a caller that holds the path's lock: no other run can
// be writing one of them then. The files in kept (the run's input and
// outputs) are never removed, whatever their names look like.
void remove_stale_temporaries(const std::string& path, const std::vector<std::string>& kept = {});

}  // namespace lodestow
