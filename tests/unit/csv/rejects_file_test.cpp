/*
 * Checks that a rejects file repeats the header and the refused records of its input byte for
 * byte. CsvReader supplies the offset and size of each record, RejectsFile takes those spans along
 * with the open input, and write produces the file. The failure test passes spans by hand to reach
 * a missing directory and a record that runs past the input's end.
 */
#include "csv/rejects_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "base/atomic_file.h"
#include "csv/csv_reader.h"
#include "support/sandbox.h"

namespace lodestow {
namespace {

// Reads content as the upload does and lists the data rows numbered in
// refused (any order) in a rejects file; returns that file's bytes.
std::string rejects_of(const std::string& content, std::vector<std::uint64_t> refused, char delimiter = ',') {
  testing::TempDir dir;
  const std::string input = dir.file("in.csv");
  testing::write_file(input, content);
  int fd = ::open(input.c_str(), O_RDONLY);
  CsvReader reader(fd, delimiter);
  std::vector<std::string_view> fields;
  // The header has to be read first: its span and the byte order mark flag go into the RejectsFile
  // constructor.
  EXPECT_EQ(reader.next(fields), ReadStatus::record);
  RejectsFile rejects(dir.file("in.rejects.csv"), fd, {reader.record_offset(), reader.record_bytes()},
                      reader.has_byte_order_mark());
  std::map<std::uint64_t, RecordSpan> rows;
  // Data rows count from 1, without the header or empty lines.
  for (std::uint64_t row = 1; reader.next(fields) == ReadStatus::record; ++row) {
    rows[row] = {reader.record_offset(), reader.record_bytes()};
  }
  // A row number that the input does not have makes at() throw, so a mistaken case fails.
  for (std::uint64_t row : refused) rejects.add(row, rows.at(row));
  // The records were handed over as spans, so the input stays open until they are written.
  rejects.write();
  ::close(fd);
  EXPECT_FALSE(testing::file_exists(dir.file("in.csv.rejects.csv")));
  return testing::read_file(dir.file("in.rejects.csv"));
}

TEST(RejectsFile, HoldsTheHeaderAndTheRefusedRecordsAsTheyStandInFileOrder) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::uint64_t> refused;
    std::string expected;
    char delimiter = ',';
  };
  // A line end is added where the input's last record lacks one: "\r\n" if the file uses that, and
  // "\n" for a header that stands alone without any.
  const std::vector<Case> cases = {
      {"none refused: the header alone", "id,b\nK1,x\nK2,y\n", {}, "id,b\n"},
      {"file order whatever the order found", "id,b\nK1,x\nK2,y\nK3,z\n", {3, 1}, "id,b\nK1,x\nK3,z\n"},
      {"byte-order mark kept, CRLF kept", "\xEF\xBB\xBFid;b\r\nK1;x\r\nK2;y\r\n", {2},
       "\xEF\xBB\xBFid;b\r\nK2;y\r\n", ';'},
      {"quoted values with line ends and doubled quotes, byte for byte",
       "id,b\nK1,\"a\nb \"\"q\"\"\"\nK2,y\n", {1}, "id,b\nK1,\"a\nb \"\"q\"\"\"\n"},
      {"a last record without a line end gets the file's own", "id,b\r\nK1,x\r\nK2,y", {1, 2},
       "id,b\r\nK1,x\r\nK2,y\r\n"},
      {"CR line ends", "id,b\rK1,x\rK2,y\r", {2}, "id,b\rK2,y\r"},
      {"empty lines are not records", "id,b\n\nK1,x\n\n\nK2,y\n", {2}, "id,b\nK2,y\n"},
      {"a header without a line end", "id,b", {}, "id,b\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rejects_of(c.input, c.refused, c.delimiter), c.expected) << c.name;
  }
}

TEST(RejectsFile, AFileThatCannotBeWrittenSaysWhyAndLeavesNothing) {
  testing::TempDir dir;
  const std::string input = dir.file("in.csv");
  testing::write_file(input, "id\nK1\n");
  int fd = ::open(input.c_str(), O_RDONLY);
  // The span {0, 3} is the header "id\n". Constructing with a missing directory does not throw;
  // the error comes from write.
  RejectsFile rejects(dir.file("missing/in.rejects.csv"), fd, {0, 3}, false);
  EXPECT_THROW(rejects.write(), FileWriteError);
  // A record beyond the end of a file cut short is not made up.
  RejectsFile beyond(dir.file("in.rejects.csv"), fd, {0, 3}, false);
  // The input has 6 bytes, so 100 bytes from offset 3 cannot be read; add accepts the span and
  // write reports it.
  beyond.add(1, {3, 100});
  EXPECT_THROW(beyond.write(), FileWriteError);
  EXPECT_FALSE(testing::file_exists(dir.file("in.rejects.csv")));
  ::close(fd);
}

}  // namespace
}  // namespace lodestow
