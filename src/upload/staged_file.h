#pragma once
// A file written in a stream and put in place whole: the bytes go to a new
// file beside the target (a unique name, created exclusively, so nothing
// already there is followed or reused), are synced, and the new file is
// renamed over the target only by commit(). Until then the target keeps what
// it held; a file that is dropped, or a run that ends early, removes the
// new file, so a reader never sees half of it.
#include <stdexcept>
#include <string>
#include <string_view>

namespace lodestow {

class StagedFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;  // the system's reason
};

class StagedFile {
 public:
  // Creates the new file beside path; throws StagedFileError.
  explicit StagedFile(std::string path);
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Buffered; throws StagedFileError.
  void write(std::string_view bytes);
  // Writes what is buffered, syncs, and renames over the target; throws
  // StagedFileError and leaves the target as it was.
  void commit();

  const std::string& path() const { return path_; }

 private:
  void flush();

  std::string path_;
  std::string staged_path_;
  int fd_ = -1;
  std::string buffer_;
  bool committed_ = false;
};

}  // namespace lodestow
