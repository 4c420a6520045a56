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
//
// A UTF-8 byte-order mark at the start of the file is not data: spreadsheets
// write one, and kept it would become part of the first name. Lines are
// counted as an editor counts them (every line end, also those inside quoted
// values and the empty lines), so that a record can be found by its line.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "csv/byte_masks.h"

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

inline constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

class CsvReader {
 public:
  static constexpr std::size_t max_record_bytes = std::size_t{128} << 20;

  static constexpr std::size_t default_buffer_bytes = std::size_t{1} << 20;

  // Each fill reads as much as the buffer holds (it grows for longer
  // records): a reader that reads a few rows here and there wants a small one.
  CsvReader(int fd, char delimiter, std::size_t buffer_bytes = default_buffer_bytes);

  // Starts again at the first byte of the file.
  void rewind();
  // Starts at a record boundary found earlier (an offset position() gave,
  // and the line next_line() gave with it). The reader reads by offset, so
  // several readers may share one descriptor.
  void start_at(std::uint64_t offset, std::uint64_t line);

  // Reads no byte at or beyond this offset of the file: what lies beyond
  // reads as the end of the file.
  void limit_to(std::uint64_t bytes) { limit_ = bytes; }

  // Reads the next record that has at least one value. The views in fields
  // stay valid until the next call. A refused record is refused again by the
  // next call, unless it is stepped over.
  ReadStatus next(std::vector<std::string_view>& fields);

  // After invalid_utf8 or nul_byte the record's end is known: reading can go
  // on after it. Returns false for any other status (nothing to step over).
  bool skip_refused_record();

  char delimiter() const { return delimiter_; }

  // The line (from 1) on which the record last handed out or refused begins.
  std::uint64_t line() const { return record_line_; }

  // Where the record last handed out stands in the file: its first byte and
  // its length, line end included (a last record may have none). The bytes
  // handed out are rewritten in place; these find the record as it stands.
  std::uint64_t record_offset() const { return record_offset_; }
  std::size_t record_bytes() const { return record_bytes_; }
  // Whether the record last handed out ends with a line end: only the last
  // record of a file may lack one.
  bool record_has_line_end() const { return record_has_line_end_; }

  // Whether the file begins with a byte-order mark (known once the first
  // record was asked for).
  bool has_byte_order_mark() const { return has_byte_order_mark_; }

  // The system's error number after io_error.
  int read_error() const { return read_error_; }

  // The line (from 1) of the first byte not yet read through.
  std::uint64_t next_line() const { return next_line_; }

  // Records handed out since the start of the file.
  std::uint64_t records_read() const { return records_read_; }

  // Bytes of the file read through so far (records handed out, and the
  // empty lines before them).
  std::uint64_t position() const { return buffer_offset_ + begin_; }

 private:
  enum class Parse { complete, need_more, empty_line, unclosed_quote, invalid_utf8, nul_byte, too_long };
  Parse parse_record(std::vector<std::string_view>& fields, std::size_t& consumed);
  bool fill();  // false on a read error
  bool skip_byte_order_mark();  // false on a read error
  std::uint64_t line_ends_in_quoted_values() const;
  const ByteMasks& window_at(std::size_t pos) {
    if (window_from_ == no_window || pos - window_from_ >= 64) move_window_to(pos);
    return window_;
  }
  void move_window_to(std::size_t pos);
  std::size_t find_special(std::size_t pos);
  std::size_t find_quote(std::size_t pos, bool& line_end_before);

  struct Span {
    std::size_t from, to;  // the value's bytes as they stand in the buffer
    bool quoted;
    bool rewrite;          // doubled quotes or text after the closing quote
    bool line_ends;        // a quoted value with a line end in it
  };
  static constexpr std::size_t no_window = SIZE_MAX;

  int fd_;
  char delimiter_;
  std::vector<char> buffer_;
  std::uint64_t buffer_offset_ = 0;  // file offset of buffer_[0]
  std::size_t begin_ = 0;  // first unread byte
  std::size_t end_ = 0;    // end of the bytes read so far
  bool eof_ = false;
  bool at_file_start_ = true;
  std::uint64_t limit_ = UINT64_MAX;
  std::vector<Span> spans_;
  std::size_t window_from_ = no_window;  // where the bytes of window_ begin in the buffer
  ByteMasks window_;

  std::uint64_t next_line_ = 1;    // line of the first unread byte
  std::uint64_t record_line_ = 0;
  std::uint64_t record_line_ends_ = 0;  // of the record parse_record found
  std::size_t refused_bytes_ = 0;  // of a refused record that can be stepped over
  std::uint64_t records_read_ = 0;
  std::uint64_t record_offset_ = 0;
  std::size_t record_bytes_ = 0;
  bool has_byte_order_mark_ = false;
  bool parsed_has_line_end_ = true;  // of the record parse_record found
  bool record_has_line_end_ = true;
  int read_error_ = 0;
};

}  // namespace lodestow
