/*
 * Feeds CSV files to the lodestow program and compares its exit status and output with fixed text
 * or with a reference run. Most cases are rows of Fixture tables passed to check(), which writes
 * the file, runs the program and adds the report hint where one is due. The verbose, multi-thread
 * and very long row tests call the program themselves, since they need other arguments or other
 * comparisons. Rejected files end with status 1 and accepted dry runs with 0.
 */
#include <gtest/gtest.h>

#include <regex>

#include "e2e/e2e_util.h"
#include "support/sandbox.h"

namespace lodestow::testing {
namespace {

// The tables fill this by position, so the field order is the column order of every table below.
// Two fields do more than their plain job: check() also uses name and file_name to decide whether
// the report hint is expected.
struct Fixture {
  const char* name;
  std::string file_name;
  std::string content;
  std::vector<std::string> extra_args;
  int status;
  std::string output;  // everything after the banner; %s is the CSV path
};

// The search goes on behind the inserted path, so a path that itself contains "%s" is not expanded
// again and the loop ends. With the path /t/data.csv, 11 characters long, a marker at position 0
// makes the next search start at 11.
std::string with_path(std::string text, const std::string& path) {
  for (auto at = text.find("%s"); at != std::string::npos; at = text.find("%s", at + path.size())) {
    text.replace(at, 2, path);
  }
  return text;
}

// Validation runs before any login: the server named here has nothing
// listening, so a run that tried to log in would end with status 3.
void check(const Fixture& f) {
  // A fresh directory for each fixture keeps a file or log of one case from affecting the next.
  TempDir dir;
  std::string path = dir.file(f.file_name);
  write_file(path, f.content);
  std::vector<std::string> args = {"--csv", path, "--server", "127.0.0.1:1", "--user", "u@example.com",
                                   "--password", "pw"};
  args.insert(args.end(), f.extra_args.begin(), f.extra_args.end());
  ProcessResult r = run_lodestow(args);
  EXPECT_EQ(r.status, f.status) << f.name << "\n" << r.out;
  // A file the check read ends with the hint that a report lists every
  // fault; not a fault of the header, the only one a report would list.
  const bool header_fault = f.output.starts_with("The csv header row") || std::string(f.name) == "header not utf-8";
  // The fixture "header not utf-8" has to be recognised by its name, because its output opens with
  // the same "Oops" line as the empty file and the single column, which do get the hint. Renaming
  // it changes what is expected. The endings "data.CSV" and "data" are refused before the content
  // matters, so they get no hint.
  const std::string hint = f.status == 1 && f.file_name.ends_with(".csv") && !header_fault
                               ? "--report FILE lists every fault of the file in one pass.\n"
                               : "";
  // The whole text after the banner is compared, so one surplus or missing line fails the case.
  EXPECT_EQ(after_banner(r.out), with_path(f.output, path) + hint) << f.name;
  // Neither a rejected file nor a dry run may leave a log, or the next real run would find one and
  // take it for an earlier upload.
  EXPECT_FALSE(file_exists(path + ".log")) << f.name;
}

// Ends with a line end so that fixtures can append rows directly.
const std::string header = "extended_id,batch,expiry\n";
const std::string utf8_advice = "Save the file as UTF-8 (\"CSV UTF-8\" in spreadsheet programs), then run again.\n";

// The ending is checked with regard to case: data.CSV is refused although its content is valid. A
// file with one column is refused as unreadable, even though that column is the key.
TEST(Validation, FileNameAndDialect) {
  for (const Fixture& f : std::vector<Fixture>{
           {"upper-case ending", "data.CSV", header + "K00000001A,b,c\n", {}, 1, "%s is not a valid *.csv file.\n"},
           {"no ending", "data", header, {}, 1, "%s is not a valid *.csv file.\n"},
           {"empty file", "data.csv", "", {}, 1, "Oops, could not read %s as a valid *.csv file.\n"},
           {"single column", "data.csv", "extended_id\nK00000001A\n", {}, 1,
            "Oops, could not read %s as a valid *.csv file.\n"},
           {"header not utf-8", "data.csv", "extended_id,b\xFF\nK00000001A,x\n", {}, 1,
            "Oops, could not read %s as a valid *.csv file.\n" + utf8_advice},
       }) {
    check(f);
  }
}

// Row numbers count data rows from 1, leaving out the header and empty lines. Most fixtures
// therefore put a good row first and expect the fault in row 2, which shows that the number is
// really counted.
TEST(Validation, HeaderAndRowFaults) {
  // An extended_id needs at least nine characters, counted as characters and not bytes: eight
  // two-byte characters make 16 bytes and eight four-byte ones 32, and both are still too short.
  // An empty key and a row that ends before the key column give the same message.
  const std::string bad_key = "Invalid row 2. Key value is invalid/missing.\n";
  // Duplicates are found by key value, so a URL form clashes with the plain key it contains. A row
  // shorter than its header is normally accepted, which is why two cases need their own detection:
  // a row in the other delimiter, and a short last row without a line end. The NUL fixture passes
  // its length, 15, because a string built from the bare literal would stop at the NUL.
  for (const Fixture& f : std::vector<Fixture>{
           {"blank before the key", "data.csv", " extended_id,batch\nK00000001A,b\n", {}, 1,
            "The csv header row doesn't contain your key: extended_id\n"
            "The header's names: \" extended_id\", batch (did you mean \" extended_id\"?)\n"},
           {"other key missing", "data.csv", header, {"--key", "gtin"}, 1,
            "The csv header row doesn't contain your key: gtin\nThe header's names: extended_id, batch, expiry.\n"},
           {"surplus value", "data.csv", header + "K00000001A,b,c\nK00000002A,b,c,d\n", {}, 1,
            "Invalid row 2. Make sure the values correspond to the header\n"},
           {"repeated header name", "data.csv", "extended_id,batch,batch\nK00000001A,b,c\n", {}, 1,
            "Invalid row 1. Make sure the values correspond to the header\n"},
           {"empty key", "data.csv", header + "K00000001A,b,c\n,b,c\n", {}, 1, bad_key},
           {"null key", "data.csv", "batch,extended_id\nb,K00000001A\nb\n", {}, 1, bad_key},
           {"eight characters", "data.csv", header + "K00000001A,b,c\nK0000001,b,c\n", {}, 1, bad_key},
           {"eight characters, not bytes", "data.csv", header + "K00000001A,b,c\n\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9,b,c\n", {}, 1, bad_key},
           {"eight four-byte characters", "data.csv",
            header + "K00000001A,b,c\n\xF0\x9F\x8C\xB1\xF0\x9F\x8C\xB1\xF0\x9F\x8C\xB1\xF0\x9F\x8C\xB1"
                     "\xF0\x9F\x8C\xB1\xF0\x9F\x8C\xB1\xF0\x9F\x8C\xB1\xF0\x9F\x8C\xB1,b,c\n",
            {}, 1, bad_key},
           {"url without key piece", "data.csv", header + "K00000001A,b,c\nhttp:ABCDEFGH,b,c\n", {}, 1,
            "Invalid row 2. A bad key value has been detected: http:ABCDEFGH\n"},
           {"url with empty key piece", "data.csv", header + "K00000001A,b,c\nhttps://host/x/,b,c\n", {}, 1,
            "Invalid row 2. A bad key value has been detected: https://host/x/\n"},
           {"duplicate", "data.csv", header + "K7Q2M9XP4,b,c\nK00000002A,b,c\nK7Q2M9XP4,b,c\n", {}, 1,
            "Invalid row 3. Key value K7Q2M9XP4 is a duplicate.\n"},
           {"duplicate through url form", "data.csv", header + "K7Q2M9XP4,b,c\nHTTP://host/x/K7Q2M9XP4,b,c\n", {}, 1,
            "Invalid row 2. Key value K7Q2M9XP4 is a duplicate.\n"},
           {"empty lines are not counted", "data.csv", header + "\nK00000001A,b,c\n\n\nK00000001A,b,c\n", {}, 1,
            "Invalid row 2. Key value K00000001A is a duplicate.\n"},
           {"quote left open", "data.csv", header + "K00000001A,b,c\n\"K00000002A,b,c\n", {}, 1,
            "Invalid row 2. A quoted value is not closed before the end of the file.\n"},
           {"invalid utf-8", "data.csv", header + "K00000001A,b,c\nK00000002A,\xE2\x82,c\n", {}, 1,
            "Invalid row 2. The row is not valid UTF-8 text.\n" + utf8_advice},
           {"nul byte", "data.csv", header + "K00000001A,b,c\n" + std::string("K00000002A,\0,c\n", 15), {}, 1,
            "Invalid row 2. The row contains a NUL byte.\n"},
           {"rows in the other delimiter", "data.csv", "extended_id;batch;expiry\nK00000001A,b,c\nK00000002A,b,c\n", {},
            1,
            "Invalid row 1. Make sure the values correspond to the header\n"
            "The header is separated by \";\" but the row by \",\": every row must use the header's delimiter.\n"},
           {"rows in the other delimiter, comma header", "data.csv", header + "K00000001A;b;c\n", {}, 1,
            "Invalid row 1. Make sure the values correspond to the header\n"
            "The header is separated by \",\" but the row by \";\": every row must use the header's delimiter.\n"},
           {"last row cut short", "data.csv", header + "K00000001A,b,c\nK00000002A,b", {}, 1,
            "Invalid row 2. Make sure the values correspond to the header\n"
            "The last row has no line end and fewer values than the header: the file may still be being written.\n"},
       }) {
    check(f);
  }
}

TEST(Validation, MandatoryFieldsAreAllListedBeforeTheRunEnds) {
  std::string rows = header;
  for (int i = 1; i <= 8; ++i) {
    rows += "K0000000" + std::to_string(i) + "A," + (i == 3 || i == 7 ? "" : "b") + ",c\n";
  }
  // Empty mandatory values are collected and listed, while other row faults end the run at once.
  // In the last fixture the line for row 1 is still printed, but the duplicate in row 2 replaces
  // the closing request to correct the mistakes. A mandatory name without a column counts as empty
  // in each row, and so does a value missing from a short row.
  for (const Fixture& f : std::vector<Fixture>{
           {"two empty values", "data.csv", rows, {"-m", "batch"}, 1,
            "Line 3 contains empty value in batch\nLine 7 contains empty value in batch\n"
            "Please correct the mistake(s) then re-upload.\n"},
           {"name without a column", "data.csv", header + "K00000001A,b,c\nK00000002A,b,c\n", {"-m", "lot"}, 1,
            "lot is not a column of the header.\nLine 1 contains empty value in lot\nLine 2 contains empty value in lot\n"
            "Please correct the mistake(s) then re-upload.\n"},
           {"short row is null", "data.csv", header + "K00000001A,b\n", {"-m", "expiry", "-m", "batch"}, 1,
            "Line 1 contains empty value in expiry\nPlease correct the mistake(s) then re-upload.\n"},
           {"a later immediate fault wins", "data.csv", header + "K00000001A,,c\nK00000001A,b,c\n", {"-m", "batch"}, 1,
            "Line 1 contains empty value in batch\nInvalid row 2. Key value K00000001A is a duplicate.\n"},
       }) {
    check(f);
  }
}

TEST(Validation, AcceptedFilesInDryRun) {
  // The nine-character minimum and the URL form belong to the exact name extended_id: under gtin
  // or Extended_ID, "1" and "http:x" pass as they are. The key inside a URL has no minimum either,
  // since ABC is accepted. LF, CRLF and lone CR all end a row. One byte order mark literal is
  // split before "batch" because b and a are hex digits and would be read as part of the \xBF
  // escape.
  for (const Fixture& f : std::vector<Fixture>{
           {"header only", "data.csv", header, {"--dry-run"}, 0, "0 rows are fit to upload.\n"},
           {"nine characters and url forms", "data.csv",
            header + "K00000001,b,c\nhttps://host/x/ABC,b,c\nHTTP://host/x/K7Q2M9XP4/tail,b,c\n", {"--dry-run"}, 0,
            "3 rows are fit to upload.\n"},
           {"other key has no minimum and no url form", "data.csv",
            "gtin;batch\r\n1;b\r\nhttp:x;b\r\nhttps://host/x/1;b\r\n", {"--dry-run", "--key", "gtin"}, 0,
            "3 rows are fit to upload.\n"},
           {"Extended_ID is another key", "data.csv", "Extended_ID,batch\rK1,b\rhttp:x,b\r",
            {"--dry-run", "--key", "Extended_ID"}, 0, "2 rows are fit to upload.\n"},
           {"byte order mark before the key", "data.csv", "\xEF\xBB\xBF" + header + "K00000001A,b,c\n", {"--dry-run"},
            0, "1 row is fit to upload.\n"},
           {"byte order mark before a quoted key", "data.csv", "\xEF\xBB\xBF\"extended_id\";batch\nK00000001A;b\n",
            {"--dry-run"}, 0, "1 row is fit to upload.\n"},
           {"byte order mark before a mandatory name", "data.csv", "\xEF\xBB\xBF" "batch,extended_id\nL-1,K00000001A\n",
            {"--dry-run", "-m", "batch"}, 0, "1 row is fit to upload.\n"},
           {"a whole last row without a line end, a short row with one value", "data.csv",
            header + "K00000001A\nK00000002A,b,c", {"--dry-run"}, 0, "2 rows are fit to upload.\n"},
           {"quoted values and semicolons", "data.csv",
            "extended_id;note\n\"K00000001A\";\"a;b\nc \"\"d\"\"\"\n\n\nK00000002A;\n", {"--dry-run", "-m", "extended_id"},
            0, "2 rows are fit to upload.\n"},
       }) {
    check(f);
  }
}

TEST(Validation, VerboseLinesInOrder) {
  TempDir dir;
  std::string path = dir.file("data.csv");
  write_file(path, make_csv(2500));
  ProcessResult r = run_lodestow({"--csv", path, "--dry-run", "--verbose", "--server", "api.example.test"});
  EXPECT_EQ(r.status, 0);
  // Progress is reported for row 1 and then every thousand rows, so 2500 rows give the lines for
  // 1, 1001 and 2001.
  EXPECT_EQ(without_times(after_banner(r.out)),
            "Setting server to https://api.example.test\n"
            "checking first line of CSV file\n"
            "converting header of CSV file\n"
            "Test header row\n"
            "testing all rows to match header and ensure key is unique\n"
            "checking row 1\n"
            "checking row 1001\n"
            "checking row 2001\n"
            "done validating 2500 rows\n"
            "2500 rows are fit to upload.\n");
}

// A row the reader cannot read gets its "checking row" line too, before its fault.
TEST(Validation, VerboseCheckingLineBeforeAnUnreadableRow) {
  // Both files break in row 2, and the next progress line would be due at row 1001, so this common
  // part ends with row 1.
  const std::string lead = "Setting server to https://api.example.test\n"
                           "checking first line of CSV file\n"
                           "converting header of CSV file\n"
                           "Test header row\n"
                           "testing all rows to match header and ensure key is unique\n"
                           "checking row 1\n";
  // Spelled out because these fixtures do not go through check(), which would add it.
  const std::string report_hint = "--report FILE lists every fault of the file in one pass.\n";
  const std::string first = header + "K00000001A,b,c\n";
  for (const Fixture& f : std::vector<Fixture>{
           {"not utf-8", "data.csv", first + "K00000002A,\xE2\x82,c\n", {}, 1,
            lead + "Invalid row 2. The row is not valid UTF-8 text.\n" + utf8_advice + report_hint},
           {"quote left open", "data.csv", first + "\"K00000002A,b,c\n", {}, 1,
            lead + "Invalid row 2. A quoted value is not closed before the end of the file.\n" + report_hint},
       }) {
    TempDir dir;
    const std::string path = dir.file(f.file_name);
    write_file(path, f.content);
    ProcessResult r = run_lodestow({"--csv", path, "--dry-run", "--verbose", "--server", "api.example.test"});
    EXPECT_EQ(r.status, f.status) << f.name;
    // The output is used as it stands, without with_path(), so a "%s" in these fixtures would not
    // be replaced.
    EXPECT_EQ(without_times(after_banner(r.out)), f.output) << f.name;
  }
}

// A file of several mebibytes is checked on every core; what the run says
// of it (every line, the summary, the status) is what a check on one
// thread says, wherever its faults stand.
// The JSON line without what varies from run to run: its duration and times.
std::string without_seconds(const std::string& json) {
  // $1 keeps the member's name, so "started_at":"..." becomes "started_at":_ and the two members
  // stay distinct. The second pattern also takes exponents, as in 1.5e-05. The result is no longer
  // JSON and serves only for comparing text.
  const std::string no_times = std::regex_replace(json, std::regex("\"(started|finished)_at\":\"[^\"]*\""), "\"$1_at\":_");
  return std::regex_replace(no_times, std::regex("\"seconds\":[0-9.e+-]+"), "\"seconds\":_");
}

TEST(Validation, ALargeFileTellsTheSameOnEveryCore) {
  std::string clean = header;
  for (int i = 1; i <= 60000; ++i) {
    // Each batch value holds a comma or, in every seventh row, a line feed, both inside quotes. A
    // line feed alone therefore does not mark the end of a row, which a check that splits the file
    // must respect. Rows are at most 96 bytes long, and 60000 of them make about 5.7 million
    // bytes.
    clean += "K" + std::to_string(1000000000 + i) + (i % 7 == 0 ? ",\"L\n" : ",\"L,") + std::to_string(i) +
             "\",\"" + std::string(70, 'x') + "\"\r\n";
  }
  // Repeats the key of row 5 in row 60001, so the two rows stand at opposite ends of the file and
  // the duplicate must be found across that distance.
  const std::string late_duplicate = clean + "K1000000005,b,c\n";
  std::string listed_then_shape = clean;
  // Has to match the text generated for row 40000 exactly. 40000 is not a multiple of 7, so its
  // batch value has the comma form. If the row format changes and find() fails, replace() throws.
  const std::string batch_of_40000 = "K1000040000,\"L,40000\"";
  listed_then_shape.replace(listed_then_shape.find(batch_of_40000), batch_of_40000.size(), "K1000040000,\"\"");
  // An empty mandatory value in row 40000 is followed by a surplus value in row 60001: a listed
  // fault first, then one that ends the run.
  listed_then_shape += "K2000000000,b,c,surplus\n";
  // The last row has two of three values and no line end.
  const std::string cut_short = clean + "K2000000001,b";
  std::string other_delimiter = clean;
  // Goes in just before the key of row 30000 and so becomes row 30000 itself, in the middle of the
  // file.
  other_delimiter.insert(other_delimiter.find("K1000030000,"), "K2000000002;b;c\n");

  TempDir dir;
  const std::string path = dir.file("data.csv");
  // Pointers avoid copying the large texts and let the loop recognise the one valid file by its
  // address.
  for (const std::string* text : std::vector<const std::string*>{&clean, &late_duplicate, &listed_then_shape, &cut_short,
                                                                    &other_delimiter}) {
    write_file(path, *text);
    // The -m batch option is what makes the emptied value in row 40000 a fault; the clean file has
    // no empty batch value and still passes.
    const std::vector<std::string> args = {"--csv", path, "--dry-run", "--verbose", "-m", "batch", "--json"};
    // This run is the reference for the others, so the expected messages are not written out; only
    // its status is checked on its own.
    const ProcessResult one_thread = run_lodestow_in({"LODESTOW_CHECK_THREADS=0"}, args);  // not in chunks
    EXPECT_EQ(one_thread.status, text == &clean ? 0 : 1) << one_thread.err;
    for (const char* threads : {"LODESTOW_CHECK_THREADS=1", "LODESTOW_CHECK_THREADS=2", "LODESTOW_CHECK_THREADS=3"}) {
      const ProcessResult r = run_lodestow_in({threads}, args);
      EXPECT_EQ(r.status, one_thread.status) << threads;
      EXPECT_EQ(without_seconds(without_times(r.out)), without_seconds(without_times(one_thread.out))) << threads;
      // Both output streams are compared, so a message that moves from one to the other fails as
      // well.
      EXPECT_EQ(without_times(r.err), without_times(one_thread.err)) << threads;
    }
  }
}

// Values of tens of megabytes are data like any other; a row beyond the
// reader's limit, still open at the end of the file or whole, is refused by
// number instead of exhausting memory.
TEST(Validation, VeryLongRows) {
  TempDir dir;
  std::string path = dir.file("data.csv");
  // 30u << 20 is 31457280 bytes, or 30 MiB, well below the limit of 128 MiB.
  write_file(path, header + "K00000001A,\"" + std::string(30u << 20, 'x') + "\",c\nK00000002A,b,c\n");
  ProcessResult r = run_lodestow({"--csv", path, "--dry-run"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(after_banner(r.out), "2 rows are fit to upload.\n");

  // Both rows exceed 128 MiB, one with 130 MiB behind a quote that is never closed, the other with
  // 129 MiB in a complete row. The open quote must be reported as too long and not as unclosed.
  // The list holds both strings at once, so the loop needs more than 259 MiB of memory.
  for (const std::string& beyond : {header + "K00000001A,b,c\nK00000002A,\"" + std::string(130u << 20, 'x'),
                                    header + "K00000001A,b,c\nK00000002A," + std::string(129u << 20, 'x') + ",c\n"}) {
    write_file(path, beyond);
    r = run_lodestow({"--csv", path, "--dry-run"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(after_banner(r.out),
              "Invalid row 2. The row is longer than 128 MiB.\n--report FILE lists every fault of the file in one pass.\n");
  }
}

}  // namespace
}  // namespace lodestow::testing
