#pragma once
// A recorded run's calls on the files of its folder (file_op_recorder.cpp),
// read back as operations on files, each file known by an identity of its
// own (an inode number may be used again once its file is gone), and the
// service's memory file that ran beside it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace lodestow::testing {

struct FileOp {
  enum class Kind { create, trunc, write, fsync, fdatasync, dirsync, rename, link, unlink };
  Kind kind = Kind::write;
  int file = -1;             // identity; -1 for dirsync
  std::string name;          // the file's name when the call was made (the source of a rename or link)
  std::string to;            // rename, link: the new name
  std::uint64_t offset = 0;  // write: where; trunc: the new length
  std::string bytes;         // write
  std::uint64_t memory_length = 0;  // the service's memory file, in bytes, when the call began
  std::size_t run = 0;              // which run of the recording made it, from 0

  bool is_folder_change() const {
    return kind == Kind::create || kind == Kind::rename || kind == Kind::link || kind == Kind::unlink;
  }
  bool is_data() const { return kind == Kind::write || kind == Kind::trunc; }
  bool is_file_sync() const { return kind == Kind::fsync || kind == Kind::fdatasync; }
  std::string describe() const;
};

struct FileTrace {
  std::vector<FileOp> ops;
  std::size_t files = 0;                   // identities handed out
  std::vector<std::string> unsupported;    // calls the models cannot follow
  std::map<std::string, std::string> open_flags;  // name -> the flags it was opened with (r, w, c, x, t, a)
  std::uint64_t final_memory_length = 0;
};

// Throws std::runtime_error for a line it cannot read.
FileTrace read_file_trace(const std::string& text, std::uint64_t final_memory_length);

// Applies the first `bytes` bytes of a write (or a truncation) to content.
void apply_data(std::string& content, const FileOp& op, std::size_t bytes);

// The folder as the operations [0, end) leave it with nothing lost: each
// name with its file's bytes.
std::map<std::string, std::string> replay(const FileTrace& trace, std::size_t end);

// The service's memory file (lodestow-sandbox --memory): its applied
// batches, each with its line and where the line ended, and where each
// Idempotency-Key was first received.
struct AppliedBatch {
  std::string line;             // as written, without its line end
  std::uint64_t end = 0;        // the byte after its line end
  std::uint64_t received = 0;   // where the first line saying it was received ended
  std::vector<std::string> keys;  // the data-key values of its items
};
std::vector<AppliedBatch> read_memory_file(const std::string& text);

}  // namespace lodestow::testing
