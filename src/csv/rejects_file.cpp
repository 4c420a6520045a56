/*
 * Keeps only the places of refused records until write() runs, which sorts a copy of the list by
 * row number and copies each record's bytes from the input into a staged file. The input
 * descriptor must therefore stay open until write() returns. A failed or short read throws before
 * commit() is reached.
 */
#include "csv/rejects_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/atomic_file.h"
#include "csv/csv_reader.h"

namespace lodestow {
namespace {

std::string_view line_end_of(std::string_view record) {
  // Tested first, since such a record also ends with "\n" and would otherwise yield half its line
  // end.
  if (record.ends_with("\r\n")) return "\r\n";
  if (record.ends_with('\n')) return "\n";
  if (record.ends_with('\r')) return "\r";
  return {};
}

}  // namespace

RejectsFile::RejectsFile(std::string path, int input_fd, RecordSpan header, bool has_byte_order_mark)
    : path_(std::move(path)), input_fd_(input_fd), header_(header), byte_order_mark_(has_byte_order_mark) {}

void RejectsFile::add(std::uint64_t row, RecordSpan record) { rows_.push_back({row, record}); }

std::string RejectsFile::read_record(RecordSpan span) const {
  std::string bytes(span.bytes, '\0');
  std::size_t done = 0;
  while (done < span.bytes) {
    // pread may return less than asked: for 100 bytes at offset 500, a first read of 60 makes the
    // next ask for 40 at 560.
    ssize_t got = ::pread(input_fd_, bytes.data() + done, span.bytes - done, static_cast<off_t>(span.offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw FileWriteError(std::string("the csv file could not be read: ") + std::strerror(errno));
    // At end of file done would stop growing, so without this throw the loop would never end.
    if (got == 0) throw FileWriteError("the csv file is shorter than when it was checked");
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

void RejectsFile::write() const {
  std::vector<Listed> in_file_order = rows_;
  std::sort(in_file_order.begin(), in_file_order.end(),
            [](const Listed& a, const Listed& b) { return a.row < b.row; });

  StagedFile file(path_);
  if (byte_order_mark_) file.write(byte_order_mark);
  const std::string header = read_record(header_);
  std::string_view own_line_end = line_end_of(header);
  if (own_line_end.empty()) own_line_end = "\n";
  file.write(header);
  if (line_end_of(header).empty()) file.write(own_line_end);
  for (const Listed& listed : in_file_order) {
    const std::string record = read_record(listed.record);
    file.write(record);
    if (line_end_of(record).empty()) file.write(own_line_end);
  }
  file.commit();
}

}  // namespace lodestow
