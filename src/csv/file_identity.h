#pragma once
// What the check saw of the CSV file, and the proof that posting still reads
// that file. The rows are checked once, before login, and read again while
// posting; in between the operator may take minutes over a question and a
// batch may wait on the service. Rows appended or rewritten meanwhile were
// never checked, and a file cut short would send a torn row. So before
// posting and before every batch the file must still be the one checked: the
// same device and inode through the open descriptor and through its path,
// the same size and modification time. The reader is also held to the
// checked length, and posting to the checked number of rows.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "csv/input_file.h"

namespace lodestow {

class FileIdentity {
 public:
  // The file as it is now; nullopt when the system cannot say.
  static std::optional<FileIdentity> of(const InputFile& file);

  std::uint64_t size() const { return size_; }

  // Raises RunExit (status 1) when the file is no longer the one described.
  void confirm_unchanged() const;

 private:
  bool matches_now() const;

  int fd_ = -1;
  std::string path_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::uint64_t size_ = 0;
  std::int64_t modified_seconds_ = 0;
  long modified_nanoseconds_ = 0;
};

// Ends the run: the file no longer reads as it did when it was checked, and
// nothing more may be sent from it.
[[noreturn]] void csv_file_changed();

}  // namespace lodestow
