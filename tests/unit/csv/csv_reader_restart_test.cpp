// The duplicate check reads rows again through a second reader: one with a
// small buffer, started at a record boundary the first reader gave. Both
// must see exactly the records, lines and refusals the first reader saw.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "csv/csv_reader.h"
#include "csv/input_file.h"
#include "support/sandbox.h"

namespace lodestow {
namespace {

struct Seen {
  ReadStatus status;
  std::uint64_t line;
  std::vector<std::string> fields;
  std::uint64_t start_offset;  // position() and next_line() before the read
  std::uint64_t start_line;
};

// Readable when a test fails.
std::string describe(const std::vector<Seen>& seen) {
  std::string text;
  for (const Seen& s : seen) {
    text += "status " + std::to_string(static_cast<int>(s.status)) + " line " + std::to_string(s.line) + " from " +
            std::to_string(s.start_offset) + "/" + std::to_string(s.start_line) + ":";
    for (const std::string& field : s.fields) text += " [" + field + "]";
    text += "\n";
  }
  return text;
}

std::vector<Seen> read_all(CsvReader& reader) {
  std::vector<Seen> seen;
  std::vector<std::string_view> fields;
  for (;;) {
    const std::uint64_t offset = reader.position();
    const std::uint64_t line = reader.next_line();
    ReadStatus status = reader.next(fields);
    if (status == ReadStatus::end) return seen;
    if (status == ReadStatus::record) {
      seen.push_back({status, reader.line(), std::vector<std::string>(fields.begin(), fields.end()), offset, line});
      continue;
    }
    seen.push_back({status, reader.line(), {}, offset, line});  // a refused record hands out no values
    if (!reader.skip_refused_record()) return seen;
  }
}

TEST(CsvReaderRestart, SmallBuffersAndRestartsSeeWhatTheFirstReadSaw) {
  static constexpr char nul_and_open_quote[] = "\"\nK2,a\0b\nK3,\"open\n";
  const std::vector<std::string> texts = {
      "\xEF\xBB\xBFid,note\r\nK1,\"a\r\nb\"\r\n\r\nK2,\"x\"\"y\",z\rK3,plain\n",
      "id;note\n\n\nK1;\"many\n\n\nlines\";\"\"\nK2;\"quote\"after;x\nK3;\xFF\nK4;ok\n",
      "id,note\n" + std::string(100, 'k') + ",\"" + std::string(70, '\n') +
          std::string(nul_and_open_quote, sizeof nul_and_open_quote - 1),
      "id,note\nK1,last line without an end",
  };
  testing::TempDir dir;
  const std::string path = dir.file("data.csv");
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    testing::write_file(path, text);
    std::string error;
    InputFile file = InputFile::open(path, error);
    const char delimiter = text.find(';') != std::string::npos ? ';' : ',';
    CsvReader large(file.descriptor(), delimiter);
    const std::vector<Seen> all = read_all(large);
    const std::string expected = describe(all);
    for (std::size_t buffer : {16u, 17u, 64u}) {
      CsvReader small(file.descriptor(), delimiter, buffer);
      EXPECT_EQ(describe(read_all(small)), expected) << "buffer " << buffer;
    }
    // From every record boundary on, a restarted reader reads the rest alike.
    for (std::size_t i = 0; i < all.size(); ++i) {
      CsvReader restarted(file.descriptor(), delimiter, 16);
      restarted.start_at(all[i].start_offset, all[i].start_line);
      EXPECT_EQ(describe(read_all(restarted)), describe({all.begin() + static_cast<long>(i), all.end()}))
          << "from record " << i;
    }
  }
}

}  // namespace
}  // namespace lodestow
