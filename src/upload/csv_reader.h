#pragma once
// Reads CSV records one at a time from a file descriptor.
//
// The tokenizer is our own rather than a library's: it must be exact about
// the rules we promise (records end at "\n", "\r" or "\r\n"; delimiters,
// quotes and line ends inside quoted values are data; doubled quotes read as
// one; empty lines skipped; every record checked to be UTF-8 without NUL
// bytes), it must report where a record goes wrong instead of guessing, and
// it sits on the path of every run over files of millions of rows, so it
// scans a large buffer in place and hands out views instead of copies.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace lodestow {

enum class ReadStatus {
  record,          // fields hold the next non-empty record
  end,             // no more records
  unclosed_quote,  // a quoted value runs to the end of the file
  invalid_utf8,
  nul_byte,
  too_long,        // a record larger than max_record_bytes
  io_error,
};

class CsvReader {
 public:
  static constexpr std::size_t max_record_bytes = std::size_t{128} << 20;

  CsvReader(int fd, char delimiter);

  // Starts again at the first byte of the file.
  void rewind();

  // Reads the next record that has at least one value. The views in fields
  // stay valid until the next call.
  ReadStatus next(std::vector<std::string_view>& fields);

  char delimiter() const { return delimiter_; }

  // Bytes of the file read through so far (records handed out, and the
  // empty lines before them).
  std::uint64_t position() const { return buffer_offset_ + begin_; }

 private:
  enum class Parse { complete, need_more, empty_line, unclosed_quote, invalid_utf8, nul_byte };
  Parse parse_record(std::vector<std::string_view>& fields, std::size_t& consumed);
  bool fill();  // false on a read error

  struct Span {
    std::size_t from, to;  // the value's bytes as they stand in the buffer
    bool quoted;
    bool rewrite;          // doubled quotes or text after the closing quote
  };

  int fd_;
  char delimiter_;
  std::vector<char> buffer_;
  std::uint64_t buffer_offset_ = 0;  // file offset of buffer_[0]
  std::size_t begin_ = 0;  // first unread byte
  std::size_t end_ = 0;    // end of the bytes read so far
  bool eof_ = false;
  std::vector<Span> spans_;
};

}  // namespace lodestow
