/*
 * Writes CSV text to a temporary file, reads it back through CsvReader and compares the records,
 * their line numbers and the status that ended reading with what is expected. The reader tests
 * share read_all, which calls next until a status ends the loop and gathers what the tests
 * compare. Larger tests build their input around the reader's buffer and its record limit. The
 * last test needs no file: it hands text straight to detect_delimiter.
 */
#include "csv/csv_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/sandbox.h"
#include "csv/csv_dialect.h"
#include "csv/row.h"

namespace lodestow {
namespace {

using Records = std::vector<std::vector<std::string>>;

// What one pass over a file gave. A refused record adds a line but no record, so lines can be
// longer than records.
struct ReadAll {
  Records records;
  // The status that ended reading: the end of the file, or a refusal that was not stepped over.
  ReadStatus last;
  std::vector<std::uint64_t> lines;  // of every record, and of the last status
  std::vector<ReadStatus> stepped_over;
};

struct ReadOptions {
  // When false, the first refused record ends reading.
  bool step_over_refused = false;
  // Bytes of the file the reader may see; the default leaves the whole file readable.
  std::uint64_t limit = UINT64_MAX;
};

// Reads content to its end, or to the first refusal that options do not let it pass.
ReadAll read_all(const std::string& content, char delimiter, ReadOptions options = {}) {
  testing::TempDir dir;
  std::string path = dir.file("in.csv");
  testing::write_file(path, content);
  int fd = ::open(path.c_str(), O_RDONLY);
  CsvReader reader(fd, delimiter);
  reader.limit_to(options.limit);
  ReadAll result;
  Fields fields;
  for (;;) {
    result.last = reader.next(fields);
    result.lines.push_back(reader.line());
    if (result.last == ReadStatus::record) {
      // The values are copied into strings of their own, since the next call fills fields again.
      result.records.emplace_back(fields.begin(), fields.end());
    } else if (options.step_over_refused && reader.skip_refused_record()) {
      // Reached when the reader could move past the refused record; if it cannot, as with an open
      // quote, the loop ends with that refusal as the last status.
      result.stepped_over.push_back(result.last);
    } else {
      break;
    }
  }
  result.lines.pop_back();  // the end, or the status that ended reading, is not a record
  // A refusal has a record behind it, so its line goes back in; this also checks that line() still
  // gives the same place after reading stopped.
  if (result.last != ReadStatus::end) result.lines.push_back(reader.line());
  // Refused records that were stepped over must not be counted as read.
  EXPECT_EQ(reader.records_read(), result.records.size());
  ::close(fd);
  return result;
}

TEST(CsvReader, RecordsAndQuoting) {
  struct Case {
    const char* name;
    std::string input;
    char delimiter;
    Records expected;
  };
  // Records are not held to the header's width: the doubled quotes case has one value in its
  // header and two below. The byte order mark must go before quotes are looked at, or the quote
  // around "id" would stand inside an unquoted value and be kept as data.
  std::vector<Case> cases = {
      {"line feeds", "a,b\n1,2\n", ',', {{"a", "b"}, {"1", "2"}}},
      {"no final line end", "a,b\n1,2", ',', {{"a", "b"}, {"1", "2"}}},
      {"carriage returns", "a,b\r1,2\r", ',', {{"a", "b"}, {"1", "2"}}},
      {"crlf", "a,b\r\n1,2\r\n", ',', {{"a", "b"}, {"1", "2"}}},
      {"empty lines skipped", "a,b\n\n\r\n\r1,2\n\n", ',', {{"a", "b"}, {"1", "2"}}},
      {"empty values kept", "a,b,c\n,,\n", ',', {{"a", "b", "c"}, {"", "", ""}}},
      {"trailing delimiter", "a,b\n1,\n", ',', {{"a", "b"}, {"1", ""}}},
      {"semicolons", "a;b\n\"x;y\";2\n", ';', {{"a", "b"}, {"x;y", "2"}}},
      {"comma is data with semicolons", "a;b\n1,5;2\n", ';', {{"a", "b"}, {"1,5", "2"}}},
      {"quoted delimiter and line ends", "a,b\n\"1,\n2\r\n3\",x\n", ',', {{"a", "b"}, {"1,\n2\r\n3", "x"}}},
      {"doubled quotes", "a\n\"say \"\"hi\"\"\",\"\"\n", ',', {{"a"}, {"say \"hi\"", ""}}},
      {"quote inside unquoted value is data", "a,b\nab\"c,d\n", ',', {{"a", "b"}, {"ab\"c", "d"}}},
      {"text after closing quote is kept", "a,b\n\"ab\"cd,e\n", ',', {{"a", "b"}, {"abcd", "e"}}},
      {"quoted empty line is a value", "a\n\"\"\n", ',', {{"a"}, {""}}},
      {"utf-8; a byte order mark at the start is not data", "\xEF\xBB\xBF\"id\",n\nK,M\xC3\xBCller\n", ',',
       {{"id", "n"}, {"K", "M\xC3\xBCller"}}},
      {"a byte order mark elsewhere is data", "a\n\xEF\xBB\xBF\n", ',', {{"a"}, {"\xEF\xBB\xBF"}}},
      {"only a byte order mark", "\xEF\xBB\xBF", ',', {}},
  };
  for (const Case& c : cases) {
    ReadAll got = read_all(c.input, c.delimiter);
    EXPECT_EQ(got.last, ReadStatus::end) << c.name;
    EXPECT_EQ(got.records, c.expected) << c.name;
  }
}

TEST(CsvReader, FaultsStopAtTheirRecord) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t good_records;
    ReadStatus status;
  };
  // good_records counts the header too. The open quote takes in the line "5,6", leaving the header
  // and "1,2". The NUL case passes its length, 10, because a string built from the bare literal
  // would end at the NUL.
  std::vector<Case> cases = {
      {"quote open at end of file", "a,b\n1,2\n\"3,4\n5,6\n", 2, ReadStatus::unclosed_quote},
      {"invalid utf-8", "a,b\n1,2\n\xC3\x28,x\n", 2, ReadStatus::invalid_utf8},
      {"surrogate encoded in utf-8", "a\n\xED\xA0\x80\n", 1, ReadStatus::invalid_utf8},
      {"overlong encoding", "a\n\xC0\xAF\n", 1, ReadStatus::invalid_utf8},
      {"nul byte", std::string("a,b\n1,\0,2\n", 10), 1, ReadStatus::nul_byte},
  };
  for (const Case& c : cases) {
    ReadAll got = read_all(c.input, ',');
    EXPECT_EQ(got.records.size(), c.good_records) << c.name;
    EXPECT_EQ(got.last, c.status) << c.name;
  }
}

TEST(CsvReader, RecordsLargerThanTheBufferAreReadWhole) {
  std::string big(5u << 20, 'v');
  // Between the outer quotes stand 3 MiB of q, a doubled quote and a line end, so the value read
  // must end in one quote and a line feed.
  std::string quoted = "\"" + std::string(3u << 20, 'q') + "\"\"\n\"";
  std::string input = "a,b\n" + big + ",1\n" + quoted + ",2\nx,y";
  ReadAll got = read_all(input, ',');
  ASSERT_EQ(got.last, ReadStatus::end);
  ASSERT_EQ(got.records.size(), 4u);
  EXPECT_EQ(got.records[1][0], big);
  EXPECT_EQ(got.records[2][0], std::string(3u << 20, 'q') + "\"\n");
  EXPECT_EQ(got.records[3], (std::vector<std::string>{"x", "y"}));
}

TEST(CsvReader, ARecordBeyondTheLimitIsRefused) {
  // The quote is still open where the file ends, yet the limit is passed first, so the status is
  // too_long and not unclosed_quote.
  std::string input = "a\n\"" + std::string(CsvReader::max_record_bytes + 10, 'x');
  ReadAll got = read_all(input, ',');
  EXPECT_EQ(got.records.size(), 1u);
  EXPECT_EQ(got.last, ReadStatus::too_long);
}

// The limit holds for a record that is already whole in the buffer, too:
// its line end included, a record of the limit's size is read, one byte more
// is refused.
TEST(CsvReader, AWholeRecordIsHeldToTheLimit) {
  const std::string value(CsvReader::max_record_bytes - 1, 'x');
  ReadAll at_limit = read_all("a\n" + value + "\nb\n", ',');
  EXPECT_EQ(at_limit.last, ReadStatus::end);
  EXPECT_EQ(at_limit.records.size(), 3u);

  ReadAll beyond = read_all("a\n" + value + "x\nb\n", ',');
  EXPECT_EQ(beyond.records.size(), 1u);
  EXPECT_EQ(beyond.last, ReadStatus::too_long);
}

// Lines are counted as an editor shows them, so the report can point at a
// record: every line end counts, inside quoted values and on empty lines too,
// and "\r\n" is one.
TEST(CsvReader, LinesWhereRecordsBegin) {
  struct Case {
    const char* name;
    std::string input;
    ReadOptions options;
    std::vector<std::uint64_t> lines;  // of each record, refused ones too
    ReadStatus last;
    std::vector<ReadStatus> stepped_over;
  };
  std::vector<Case> cases = {
      {"empty lines and a quoted line end", "a,b\r\n\r\n\"x\ny\",1\r\n\n\n2,3\rz", {}, {1, 3, 7, 8}, ReadStatus::end, {}},
      {"quoted crlf is one line end", "\"p\r\nq\",1\nr\n", {}, {1, 3}, ReadStatus::end, {}},
      {"quoted cr alone is one", "\"p\rq\"\nr", {}, {1, 3}, ReadStatus::end, {}},
      {"a byte order mark is on line 1", "\xEF\xBB\xBF\na\n", {}, {2}, ReadStatus::end, {}},
      {"refused record", "a\n\n\xFF\nb\n", {}, {1, 3}, ReadStatus::invalid_utf8, {}},
      {"open quote", "a\n\n\"b\n\nc\n", {}, {1, 3}, ReadStatus::unclosed_quote, {}},
      {"stepping over refused records", "a\n\xFF,\"x\ny\"\nb\n" + std::string(1, '\0') + "\nc\n", {true}, {1, 2, 4, 5, 6},
       ReadStatus::end, {ReadStatus::invalid_utf8, ReadStatus::nul_byte}},
      {"an open quote cannot be stepped over", "a\n\"b\nc\n", {true}, {1, 2}, ReadStatus::unclosed_quote, {}},
      {"nothing beyond the read limit", "a\nb\nc\n", {false, 4}, {1, 2}, ReadStatus::end, {}},
      {"a limit inside a record cuts it", "a\nbc\nd\n", {false, 3}, {1, 2}, ReadStatus::end, {}},
  };
  for (const Case& c : cases) {
    ReadAll got = read_all(c.input, ',', c.options);
    EXPECT_EQ(got.lines, c.lines) << c.name;
    EXPECT_EQ(got.last, c.last) << c.name;
    EXPECT_EQ(got.stepped_over, c.stepped_over) << c.name;
  }
  // Line numbers cannot show that a record was cut, so the values are compared too: three bytes
  // leave "a\nb", and "bc" is read as "b".
  EXPECT_EQ(read_all("a\nbc\nd\n", ',', {false, 3}).records, (Records{{"a"}, {"b"}}));
}

// Delimiters inside quotes do not count: "x,y,z" in quotes offers no comma, so the one semicolon
// after it wins. With no delimiter outside quotes there is no answer, and the caller gets nullopt.
TEST(CsvDialect, DelimiterFromTheFirstLine) {
  EXPECT_EQ(detect_delimiter("a,b\n"), ',');
  EXPECT_EQ(detect_delimiter("a;b;c,d\n"), ';');
  EXPECT_EQ(detect_delimiter("a;b,c\n"), ',');  // a tie goes to ","
  EXPECT_EQ(detect_delimiter("\"x,y,z\";b\n"), ';');
  EXPECT_EQ(detect_delimiter("single\n"), std::nullopt);
  EXPECT_EQ(detect_delimiter(""), std::nullopt);
  EXPECT_EQ(detect_delimiter("\"a,b\"\n"), std::nullopt);
}

}  // namespace
}  // namespace lodestow
