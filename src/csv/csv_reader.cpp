#include "csv/csv_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "csv/utf8.h"

namespace lodestow {
namespace {

// Rewrites a quoted value in place: "" becomes ", the closing quote goes,
// and anything after the closing quote is kept as it stands.
std::size_t unquote_in_place(char* text, std::size_t size) {
  std::size_t out = 0;
  bool quoted = true;
  for (std::size_t i = 0; i < size; ++i) {
    char c = text[i];
    if (quoted && c == '"') {
      if (i + 1 < size && text[i + 1] == '"') {
        text[out++] = '"';
        ++i;
      } else {
        quoted = false;
      }
      continue;
    }
    text[out++] = c;
  }
  return out;
}

}  // namespace

CsvReader::CsvReader(int fd, char delimiter, std::size_t buffer_bytes)
    : fd_(fd), delimiter_(delimiter), buffer_(std::max<std::size_t>(buffer_bytes, 16)) {}

void CsvReader::rewind() { start_at(0, 1); }

void CsvReader::start_at(std::uint64_t offset, std::uint64_t line) {
  begin_ = end_ = 0;
  window_from_ = no_window;
  buffer_offset_ = offset;
  eof_ = false;
  at_file_start_ = offset == 0;
  next_line_ = line;
  record_line_ = 0;
  refused_bytes_ = 0;
  records_read_ = 0;
  has_byte_order_mark_ = false;
}

bool CsvReader::fill() {
  window_from_ = no_window;  // the bytes move, and those read now were not in it
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    buffer_offset_ += begin_;
    begin_ = 0;
  }
  if (buffer_.size() - end_ < buffer_.size() / 2) buffer_.resize(buffer_.size() * 2);
  const std::uint64_t file_end = buffer_offset_ + end_;
  const std::uint64_t allowed = limit_ > file_end ? limit_ - file_end : 0;
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size() - end_, allowed));
  if (wanted == 0) {
    eof_ = true;
    return true;
  }
  for (;;) {
    ssize_t got = ::pread(fd_, buffer_.data() + end_, wanted, static_cast<off_t>(file_end));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      read_error_ = errno;
      return false;
    }
    if (got == 0) eof_ = true;
    end_ += static_cast<std::size_t>(got);
    return true;
  }
}

bool CsvReader::skip_byte_order_mark() {
  while (end_ - begin_ < byte_order_mark.size() && !eof_) {
    if (!fill()) return false;
  }
  if (std::string_view(buffer_.data() + begin_, end_ - begin_).starts_with(byte_order_mark)) {
    begin_ += byte_order_mark.size();
    has_byte_order_mark_ = true;
  }
  at_file_start_ = false;
  return true;
}

ReadStatus CsvReader::next(std::vector<std::string_view>& fields) {
  if (at_file_start_ && !skip_byte_order_mark()) return ReadStatus::io_error;
  refused_bytes_ = 0;
  for (;;) {
    std::size_t consumed = 0;
    Parse parsed = parse_record(fields, consumed);
    switch (parsed) {
      case Parse::need_more:
        record_line_ = next_line_;
        if (end_ - begin_ > max_record_bytes) return ReadStatus::too_long;
        if (!fill()) return ReadStatus::io_error;
        if (eof_ && begin_ == end_) return ReadStatus::end;
        continue;
      case Parse::empty_line:
        begin_ += consumed;
        ++next_line_;
        continue;
      case Parse::complete:
        break;
      default:
        record_line_ = next_line_;
        if (parsed == Parse::invalid_utf8 || parsed == Parse::nul_byte) refused_bytes_ = consumed;
        if (parsed == Parse::unclosed_quote) return ReadStatus::unclosed_quote;
        if (parsed == Parse::invalid_utf8) return ReadStatus::invalid_utf8;
        if (parsed == Parse::nul_byte) return ReadStatus::nul_byte;
        return ReadStatus::too_long;
    }
    record_offset_ = buffer_offset_ + begin_;
    record_bytes_ = consumed;
    record_has_line_end_ = parsed_has_line_end_;
    begin_ += consumed;
    record_line_ = next_line_;
    next_line_ += record_line_ends_;
    ++records_read_;
    return ReadStatus::record;
  }
}

bool CsvReader::skip_refused_record() {
  if (refused_bytes_ == 0) return false;
  begin_ += refused_bytes_;
  next_line_ += record_line_ends_;
  refused_bytes_ = 0;
  return true;
}

// The masks of the 64 bytes from pos, or of those up to end_. Bytes are
// rewritten in place only behind the record being read, so masks of the
// bytes ahead stay true until the next fill.
void CsvReader::move_window_to(std::size_t pos) {
  const std::size_t readable = std::min<std::size_t>(buffer_.size() - pos, 64);
  window_ = byte_masks(buffer_.data() + pos, readable, delimiter_);
  const std::size_t known = std::min<std::size_t>(end_ - pos, 64);
  if (known < 64) {
    const std::uint64_t kept = (std::uint64_t{1} << known) - 1;
    window_.specials &= kept;
    window_.quotes &= kept;
    window_.line_ends &= kept;
  }
  window_from_ = pos;
}

// The first byte at or after pos that is the delimiter, '\r', '\n' or '"';
// end_ when there is none.
std::size_t CsvReader::find_special(std::size_t pos) {
  while (pos < end_) {
    const ByteMasks& window = window_at(pos);
    const std::uint64_t ahead = window.specials >> (pos - window_from_);
    if (ahead != 0) return pos + static_cast<std::size_t>(__builtin_ctzll(ahead));
    pos = window_from_ + 64;
  }
  return end_;
}

// The first '"' at or after pos, or no_window when there is none; notes
// whether a line end stands before it.
std::size_t CsvReader::find_quote(std::size_t pos, bool& line_end_before) {
  while (pos < end_) {
    const ByteMasks& window = window_at(pos);
    const unsigned shift = static_cast<unsigned>(pos - window_from_);
    const std::uint64_t quotes = window.quotes >> shift;
    const std::uint64_t line_ends = window.line_ends >> shift;
    if (quotes != 0) {
      const unsigned at = static_cast<unsigned>(__builtin_ctzll(quotes));
      if ((line_ends & ((std::uint64_t{1} << at) - 1)) != 0) line_end_before = true;
      return pos + at;
    }
    if (line_ends != 0) line_end_before = true;
    pos = window_from_ + 64;
  }
  return no_window;
}

// Line ends inside a record can only stand in quoted values; "\r\n" is one,
// counted at its "\n". Quoted values can be megabytes long: memchr.
std::uint64_t CsvReader::line_ends_in_quoted_values() const {
  std::uint64_t count = 0;
  const char* data = buffer_.data();
  for (const Span& span : spans_) {
    if (!span.line_ends) continue;
    const char* const end = data + span.to;
    for (const char* at = data + span.from; (at = static_cast<const char*>(std::memchr(at, '\n', end - at))); ++at) {
      ++count;
    }
    for (const char* at = data + span.from; (at = static_cast<const char*>(std::memchr(at, '\r', end - at))); ++at) {
      count += at + 1 == end || at[1] != '\n';
    }
  }
  return count;
}

// Finds the record that starts at begin_. Values are split in place; quoted
// values are unquoted only once the whole record is known to be in the
// buffer, so an attempt cut short by the buffer's end can simply start over.
CsvReader::Parse CsvReader::parse_record(std::vector<std::string_view>& fields, std::size_t& consumed) {
  char* const data = buffer_.data();
  const std::size_t start = begin_;
  const std::size_t limit = end_;
  if (start == limit) return Parse::need_more;

  // An empty line is a record with no values.
  if (data[start] == '\n' || data[start] == '\r') {
    if (data[start] == '\r' && start + 1 == limit && !eof_) return Parse::need_more;
    consumed = (data[start] == '\r' && start + 1 < limit && data[start + 1] == '\n') ? 2 : 1;
    return Parse::empty_line;
  }

  spans_.clear();
  bool any_line_ends = false;  // in quoted values
  std::size_t pos = start;
  for (;;) {
    // Kept in registers and written to spans_ member by member: built
    // whole on the stack and copied, the span's bytes were stored in pieces
    // and loaded at once, a store-forwarding stall on every value.
    const std::size_t from = pos;
    bool quoted = false;
    bool rewrite = false;
    bool line_ends = false;
    if (pos < limit && data[pos] == '"') {
      quoted = true;
      ++pos;
      for (;;) {  // find the closing quote, stepping over doubled ones
        const std::size_t quote = find_quote(pos, line_ends);
        if (quote == no_window) return eof_ ? Parse::unclosed_quote : Parse::need_more;
        pos = quote + 1;
        if (pos == limit && !eof_) return Parse::need_more;
        if (pos < limit && data[pos] == '"') {
          rewrite = true;
          ++pos;
          continue;
        }
        break;
      }
    }
    // Unquoted bytes up to the delimiter or line end; a quote here is data.
    for (;;) {
      std::size_t stop = find_special(pos);
      if (quoted && stop != pos) rewrite = true;  // text after the closing quote
      pos = stop;
      if (pos < limit && data[pos] == '"') {
        if (quoted) rewrite = true;
        ++pos;
        continue;
      }
      break;
    }
    Span& span = spans_.emplace_back();
    span.from = from;
    span.to = pos;
    span.quoted = quoted;
    span.rewrite = rewrite;
    span.line_ends = line_ends;
    any_line_ends |= line_ends;
    if (pos == limit) {
      if (!eof_) return Parse::need_more;
      consumed = pos - start;
      break;
    }
    char stop = data[pos];
    if (stop == delimiter_) {
      ++pos;
      continue;
    }
    if (stop == '\r') {
      if (pos + 1 == limit && !eof_) return Parse::need_more;
      consumed = pos - start + ((pos + 1 < limit && data[pos + 1] == '\n') ? 2 : 1);
    } else {
      consumed = pos - start + 1;
    }
    break;
  }
  if (consumed > max_record_bytes) return Parse::too_long;
  record_line_ends_ = (any_line_ends ? line_ends_in_quoted_values() : 0) + (pos < limit ? 1 : 0);
  parsed_has_line_end_ = pos < limit;

  // Checked before unquoting, which rewrites the bytes in place.
  switch (check_text(std::string_view(data + start, consumed))) {
    case TextFault::none:
      break;
    case TextFault::invalid_utf8:
      return Parse::invalid_utf8;
    case TextFault::nul_byte:
      return Parse::nul_byte;
  }

  fields.clear();
  for (const Span& span : spans_) {
    if (!span.quoted) {
      fields.emplace_back(data + span.from, span.to - span.from);
    } else if (!span.rewrite) {
      fields.emplace_back(data + span.from + 1, span.to - span.from - 2);
    } else {
      std::size_t size = unquote_in_place(data + span.from + 1, span.to - span.from - 1);
      fields.emplace_back(data + span.from + 1, size);
    }
  }
  return Parse::complete;
}

}  // namespace lodestow
