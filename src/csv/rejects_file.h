#pragma once
// The rejects file: the input's header line and each row the service
// refused, exactly as its record stands in the input (the same bytes,
// delimiter, quoting and line ends), in file order, so that the operator can
// correct it and upload it on its own. A last record without a line end gets
// the file's own (that of its header; "\n" when the header has none).
//
// The records are read again from the input by their place in it, since the
// reader rewrites the bytes it hands out. The file is staged beside its path
// and renamed over it when whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lodestow {

// Where a record stands in the input: its first byte and its length, line
// end included.
struct RecordSpan {
  std::uint64_t offset = 0;
  std::size_t bytes = 0;
};

class RejectsFile {
 public:
  // input_fd: the input, read with pread (its offset is left alone).
  // header: the header record; has_byte_order_mark: whether the file starts with one.
  RejectsFile(std::string path, int input_fd, RecordSpan header, bool has_byte_order_mark);

  // A refused row, in any order; row is its data-row number.
  void add(std::uint64_t row, RecordSpan record);

  // Writes the header and the rows added, in file order, and puts the file
  // in place. Throws FileWriteError with the reason.
  void write() const;

  const std::string& path() const { return path_; }
  std::size_t row_count() const { return rows_.size(); }

 private:
  struct Listed {
    std::uint64_t row;
    RecordSpan record;
  };

  std::string read_record(RecordSpan span) const;

  std::string path_;
  int input_fd_;
  RecordSpan header_;
  bool byte_order_mark_;
  std::vector<Listed> rows_;
};

}  // namespace lodestow
