/*
 * Records what fstat reports for the open file and later compares it with a fresh look; a
 * difference, or a stat that fails, ends the run by a thrown RunExit.
 */
#include "csv/file_identity.h"

#include <sys/stat.h>

#include "base/run_exit.h"

namespace lodestow {

std::optional<FileIdentity> FileIdentity::of(const InputFile& file) {
  struct stat info {};
  if (::fstat(file.descriptor(), &info) != 0) return std::nullopt;
  FileIdentity identity;
  // Borrowed, not duplicated: the InputFile must stay open for as long as this identity is
  // compared.
  identity.fd_ = file.descriptor();
  identity.path_ = file.name();
  identity.device_ = info.st_dev;
  identity.inode_ = info.st_ino;
  identity.size_ = static_cast<std::uint64_t>(info.st_size);
  identity.modified_seconds_ = info.st_mtim.tv_sec;
  identity.modified_nanoseconds_ = info.st_mtim.tv_nsec;
  return identity;
}

bool FileIdentity::matches_now() const {
  struct stat open_file {};
  struct stat at_path {};
  if (::fstat(fd_, &open_file) != 0 || ::stat(path_.c_str(), &at_path) != 0) return false;
  // The descriptor still reaches a file whose path was replaced or deleted, so both are compared;
  // size and time need one look, as both are then the same inode.
  return open_file.st_dev == device_ && open_file.st_ino == inode_ && at_path.st_dev == device_ &&
         at_path.st_ino == inode_ && static_cast<std::uint64_t>(open_file.st_size) == size_ &&
         open_file.st_mtim.tv_sec == modified_seconds_ && open_file.st_mtim.tv_nsec == modified_nanoseconds_;
}

void FileIdentity::confirm_unchanged() const {
  if (!matches_now()) csv_file_changed();
}

void csv_file_changed() {
  throw RunExit(exit_status::invalid_file,
                "The csv file changed after it was checked; stopping before sending rows that were not checked.")
      .summarized_as("changed");
}

}  // namespace lodestow
