// The counting pass looks rows up in the log in groups, and the posting pass
// follows its plan instead of looking each key up again, jumping over long
// stretches of rows the log holds: together they must meet exactly the rows
// the log lacks or holds with another digest, in their places in the file.
#include "upload/pending_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "csv/validation.h"
#include "progress_log/posted_keys.h"
#include "progress_log/progress_log.h"
#include "service/server_client.h"
#include "support/sandbox.h"
#include "upload/pending_rows.h"
#include "upload/posting.h"
#include "upload/row_digest.h"

namespace lodestow {
namespace {

// Not a multiple of the rows the counting pass looks up together: its last
// group is a part of one.
constexpr std::size_t row_total = 6003;

// Quoted line ends and empty lines now and then, so that a jump that lands
// on the wrong line or byte shows in the rows met after it.
std::string awkward_csv() {
  std::string csv = "extended_id,batch,note\n";
  for (std::size_t i = 1; i <= row_total; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "K%010zu", i);
    csv += key;
    csv += ",L-" + std::to_string(i % 89);
    csv += i % 7 == 0 ? ",\"two\nlines\"\n" : ",plain\n";
    if (i % 500 == 0) csv += "\n";
  }
  return csv;
}

// How the log holds a row: not at all, with the digest it is sent with,
// with another (a changed row), or with none (a log older than digests).
enum class Held { no, same, other, no_digest };

struct MetRow {
  std::size_t row;
  std::uint64_t line;
  std::uint64_t offset;
  std::size_t bytes;
  std::string key;
  std::vector<std::string> fields;
  std::uint64_t digest;
  bool operator==(const MetRow&) const = default;
};

void PrintTo(const MetRow& row, std::ostream* out) {
  *out << "row " << row.row << " (line " << row.line << ", byte " << row.offset << ", key " << row.key << ")";
}

std::uint64_t digest_of(const PendingRows& rows, const Header& header) {
  return row_digest(header, rows.fields(), rows.key_column(), rows.key_value());
}

// The rows next() meets, those that wanted keeps (all when none is given).
std::vector<MetRow> walk(PendingRows& rows, const Header& header,
                         const std::function<bool(std::size_t row)>& wanted = {}) {
  std::vector<MetRow> met;
  while (rows.next()) {
    if (wanted && !wanted(rows.row_number())) continue;
    const Fields& fields = rows.fields();
    met.push_back({rows.row_number(), rows.line(), rows.record().offset, rows.record().bytes,
                   std::string(rows.key_value()), std::vector<std::string>(fields.begin(), fields.end()),
                   digest_of(rows, header)});
  }
  return met;
}

struct Case {
  const char* what;
  std::function<Held(std::size_t row)> held;
};

TEST(PendingPlan, ThePostingPassMeetsExactlyTheRowsToSend) {
  const std::vector<Case> cases = {
      {"nothing posted", [](std::size_t) { return Held::no; }},
      {"a killed run's first rows posted", [](std::size_t row) { return row <= 2500 ? Held::same : Held::no; }},
      {"all posted but a few rows early on",
       [](std::size_t row) { return row == 3 || row == 700 ? Held::no : Held::same; }},
      {"stretches long and short, changed rows and rows without digests among them",
       [](std::size_t row) {
         if (row == 1800 || row == 4242) return Held::other;
         if (row >= 2000 && row < 2100) return Held::no_digest;
         if (row < 1500 || (row > 1510 && row < 2300) || (row > 2400 && row < 5990)) return Held::same;
         return Held::no;
       }},
      {"every row changed", [](std::size_t) { return Held::other; }},
      {"everything posted", [](std::size_t) { return Held::same; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const std::string csv = dir.file("data.csv");
    testing::write_file(csv, awkward_csv());
    std::string error;
    InputFile file = InputFile::open(csv, error);
    const VerboseLog quiet(false);
    CheckedFile checked = validate_csv(file, "extended_id", {}, quiet);
    ASSERT_EQ(checked.row_count, row_total);

    ConnectionShare connections;
    CvServer server("http://127.0.0.1:1", connections);
    RunOutcome outcome;
    PostedKeys none;
    std::vector<std::string> keys;
    std::vector<std::uint64_t> digests;
    // The log as an earlier run left it: the rows it holds, with their digests.
    {
      ProgressLog earlier(csv + ".log");
      earlier.save();
      const PostingRun reading{checked.reader, checked.header, "extended_id", 1000, server, connections, earlier,
                               none, quiet, checked.identity, checked.row_count, outcome};
      PendingRows all(reading);
      while (all.next()) {
        const Held held = c.held(all.row_number());
        if (held == Held::no) continue;
        keys.emplace_back(all.key_value());
        const std::uint64_t digest = digest_of(all, checked.header);
        digests.push_back(held == Held::same ? digest : held == Held::other ? digest ^ 1 : 0);
      }
      if (!keys.empty()) earlier.record_batch(keys, quiet, digests);
    }

    ProgressLog log(csv + ".log");
    PostedKeys posted;
    ASSERT_EQ(log.load(&posted), ProgressLog::Loaded::ok);
    ASSERT_EQ(posted.size(), keys.size());
    const PostingRun run{checked.reader, checked.header, "extended_id", 1000, server, connections, log,
                         posted, quiet, checked.identity, checked.row_count, outcome};
    // To send: the rows the log lacks, and those it holds with another digest.
    const auto to_send = [&c](std::size_t row) { return c.held(row) == Held::no || c.held(row) == Held::other; };
    PendingRows every_row(run);
    const std::vector<MetRow> expected = walk(every_row, checked.header, to_send);
    std::size_t changed = 0;
    for (std::size_t row = 1; row <= row_total; ++row) changed += c.held(row) == Held::other;

    const PendingCount count = count_pending_rows(run);
    EXPECT_EQ(count.rows, expected.size());
    EXPECT_EQ(count.batches, (expected.size() + 999) / 1000);
    EXPECT_EQ(count.changed, changed);
    PendingRows planned(run, count.plan);
    EXPECT_EQ(walk(planned, checked.header), expected);
  }
}

// The plan's bits and jumps, on their own: a jump only past a stretch long
// enough, and one to the end past a long tail.
TEST(PendingPlan, JumpsOnlyOverLongStretches) {
  constexpr std::size_t far = PendingPlan::rows_worth_a_jump;
  PendingPlan plan(3 * far);
  plan.add(1, 100, 2);
  plan.add(far, 900, 1000);            // far - 2 rows between: read through
  plan.add(2 * far + 1, 5000, 6000);   // far rows between: a jump
  plan.finish(9000, 9999);             // far - 1 rows after: read through
  EXPECT_TRUE(plan.is_pending(1));
  EXPECT_FALSE(plan.is_pending(2));
  EXPECT_TRUE(plan.is_pending(far));
  EXPECT_TRUE(plan.is_pending(2 * far + 1));
  EXPECT_FALSE(plan.is_pending(3 * far));
  ASSERT_EQ(plan.jumps().size(), 1u);
  const PendingPlan::Jump& jump = plan.jumps()[0];
  EXPECT_EQ(jump.from, far);
  EXPECT_EQ(jump.to, 2 * far + 1);
  EXPECT_EQ(jump.offset, 5000u);
  EXPECT_EQ(jump.line, 6000u);

  PendingPlan tail(far + 1);
  tail.add(1, 10, 2);
  tail.finish(7000, 8000);
  ASSERT_EQ(tail.jumps().size(), 1u);
  EXPECT_EQ(tail.jumps()[0].from, 1u);
  EXPECT_EQ(tail.jumps()[0].to, far + 2);

  const PendingPlan every = PendingPlan::every_row();
  EXPECT_TRUE(every.is_pending(1));
  EXPECT_TRUE(every.is_pending(123456789));
  EXPECT_TRUE(every.jumps().empty());
}

}  // namespace
}  // namespace lodestow
