// --report FILE: the whole file checked in one pass, every fault one line of
// the report; the console as without the option, plus a line counting them.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "e2e/e2e_util.h"
#include "support/sandbox.h"

namespace lodestow::testing {
namespace {

const std::string report_header = "row,line,column,fault,value,detail\n";
const std::string bad_url_detail =
    "\"a key written as a URL needs a fifth \"\"/\"\"-separated piece that is not empty\"";

std::set<std::string> files_in(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// Validation ends before any login: nothing listens at this address.
std::vector<std::string> check_args(const std::string& csv, std::vector<std::string> extra) {
  std::vector<std::string> args = {"--csv", csv, "--server", "127.0.0.1:1", "--token", "t"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::string filler_row(int row) { return "K00000000" + std::to_string(row) + ",L-" + std::to_string(row) + "\n"; }

std::string with_path(std::string text, const std::string& path) {
  auto at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, path);
  return text;
}

std::vector<std::string> with_report(std::vector<std::string> args, const std::string& report) {
  args.insert(args.end(), {"--report", report});
  return args;
}

TEST(Report, TheHelpNamesTheOption) {
  ProcessResult r = run_lodestow({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("--report FILE"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Check the whole file and write every fault to FILE as CSV"), std::string::npos) << r.out;
}

// One file with faults of every kind that can stand together (a fault that
// ends reading can only be the last), a quoted value over two lines and an
// empty line (so rows and lines part), a row with two faults, a value longer
// than the report keeps, and duplicates far below their first occurrence.
TEST(Report, EveryFaultOfAFileInOnePass) {
  std::string csv_text =
      "extended_id,batch,expiry,note,note\n"
      "K0000000001,L-1,2027-01-15,a,b\n"
      "\"K0000000002\",L-2,2027-01-15,\"two\n"
      "lines\",b\n"
      "\n"
      "K0000000003,,2027-01-15,a,b,surplus\n"
      "K12345,L-4,2027-01-15\n"
      ",L-5\n"
      "https://id.example/01/,L-6\n"
      "\"K0000000007\",,2027-01-15\n"
      "K0000000008,L-8,\xFF\n"
      "K0000000009,L-9," + std::string(1, '\0') + "\n"
      "http:" + std::string(194, 'a') + "\xC3\xA9\xC3\xBC" "bcd,L-10\n";
  for (int row = 11; row <= 39; ++row) csv_text += filler_row(row);
  csv_text +=
      "HTTPS://id.example/01/K0000000001/x,L-40\n"
      "K0000000002,L-41,,\"x\"\n"
      "K0000000042,\"open value\n"
      "K0000000043,L-43\n";

  const std::string expected =
      report_header +
      ",1,note,header,,a name may stand only once in the header\n"
      ",1,lot,mandatory_not_a_column,,the header has no column of this name\n"
      "3,6,,shape,,6 values for a header of 5 names\n"
      "3,6,batch,mandatory_empty,,a mandatory value must not be empty\n"
      "4,7,extended_id,key_short,K12345,a key must be longer than 8 characters\n"
      "5,8,extended_id,key_missing,,a key must not be empty\n"
      "6,9,extended_id,key_bad_url,https://id.example/01/," + bad_url_detail + "\n"
      "7,10,batch,mandatory_empty,,a mandatory value must not be empty\n"
      "8,11,,not_utf8,,the row is not valid UTF-8 text; save the file as UTF-8\n"
      "9,12,,nul_byte,,the row contains a NUL byte\n"
      "10,13,extended_id,key_bad_url,http:" + std::string(194, 'a') + "\xC3\xA9," + bad_url_detail + "\n"
      "40,43,extended_id,key_duplicate,HTTPS://id.example/01/K0000000001/x,"
      "\"key K0000000001, first seen in row 1 (line 2)\"\n"
      "41,44,extended_id,key_duplicate,K0000000002,first seen in row 2 (line 3)\n"
      "42,45,,unclosed_quote,,a quoted value is not closed before the end of the file\n";

  TempDir dir;
  const std::string csv = dir.file("data.csv");
  const std::string report = dir.file("faults.csv");
  write_file(csv, csv_text);
  const auto args = check_args(csv, {"-m", "batch", "-m", "lot"});
  ProcessResult without = run_lodestow(args);
  ProcessResult with = run_lodestow(with_report(args, report));
  EXPECT_EQ(read_file(report), expected);
  EXPECT_EQ(with.status, 1);
  EXPECT_EQ(without.status, 1);
  // The count line takes the place of the hint that a report would list every fault.
  const std::string hint = "--report FILE lists every fault of the file in one pass.\n";
  const std::string console = after_banner(without.out);
  ASSERT_TRUE(console.ends_with(hint)) << console;
  EXPECT_EQ(after_banner(with.out), console.substr(0, console.size() - hint.size()) +
                                        "14 faults in 11 rows; every one is listed in " + report + ".\n");
  EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"data.csv", "faults.csv"}));
}

struct SmallFile {
  const char* name;
  std::string content;
  std::vector<std::string> extra_args;
  std::string report;  // after the header line
};

// Faults after which nothing more can be read are the report's last line;
// faults of the header are lines of their own, without a row.
TEST(Report, FaultsThatEndReadingAndFaultsOfTheHeader) {
  const std::string header = "extended_id,batch,expiry\n";
  const std::vector<SmallFile> files = {
      {"quote left open", header + "K0000000001,,c\n\"K0000000002,b,c\nK0000000003,b,c\n", {"-m", "batch"},
       "1,2,batch,mandatory_empty,,a mandatory value must not be empty\n"
       "2,3,,unclosed_quote,,a quoted value is not closed before the end of the file\n"},
      {"empty file", "", {}, ",1,,header,,the file is empty\n"},
      {"first line empty", "\nextended_id,b\n", {}, ",1,,header,,the first line is empty; it must hold the header\n"},
      {"one name only", "extended_id\nK0000000001\n", {},
       ",1,,header,extended_id,\"the header needs \"\",\"\" or \"\";\"\" between its names\"\n"},
      {"header not utf-8", "extended_id,b\xFF\nK0000000001,x\n", {},
       ",1,,not_utf8,,the header is not valid UTF-8 text; save the file as UTF-8\n"},
      {"header with a nul byte", "extended_id,b" + std::string(1, '\0') + "\nK0000000001,x\n", {},
       ",1,,nul_byte,,the header contains a NUL byte\n"},
      {"quote left open in the header", "extended_id,\"batch\nK0000000001,b\n", {},
       ",1,,unclosed_quote,,a quoted value of the header is not closed before the end of the file\n"},
      {"no key column: the rows are still checked", "gtin,batch\n1,\n2,b,x\n", {"-m", "batch"},
       ",1,extended_id,header,,the header has no column named as the data key\n"
       "1,2,batch,mandatory_empty,,a mandatory value must not be empty\n"
       "2,3,,shape,,3 values for a header of 2 names\n"},
  };
  for (const SmallFile& f : files) {
    TempDir dir;
    const std::string csv = dir.file("data.csv");
    const std::string report = dir.file("faults.csv");
    write_file(csv, f.content);
    ProcessResult r = run_lodestow(with_report(check_args(csv, f.extra_args), report));
    EXPECT_EQ(r.status, 1) << f.name << "\n" << r.out;
    EXPECT_EQ(read_file(report), report_header + f.report) << f.name;
  }
}

// A repeated header name or a mandatory name without a column spoils the
// data rows; a file with none passes, and its report holds the header alone.
// The same header with a data row is a fault.
TEST(Report, FaultsThatOnlySpoilRowsAreNoneWithoutDataRows) {
  struct Case {
    const char* name;
    std::string header;
    std::vector<std::string> extra_args;
    std::string fault;  // the report's line once the file has a data row
  };
  const std::vector<Case> cases = {
      {"repeated name", "extended_id,batch,batch\n", {}, ",1,batch,header,,a name may stand only once in the header\n"},
      {"mandatory name without a column", "extended_id,batch,expiry\n", {"-m", "nosuch"},
       ",1,nosuch,mandatory_not_a_column,,the header has no column of this name\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string csv = dir.file("data.csv");
    const std::string report = dir.file("faults.csv");
    std::vector<std::string> args = c.extra_args;
    args.push_back("--dry-run");
    write_file(csv, c.header);
    ProcessResult r = run_lodestow(with_report(check_args(csv, args), report));
    EXPECT_EQ(r.status, 0) << c.name << "\n" << r.out;
    EXPECT_EQ(after_banner(r.out), "No faults; the report holds the header alone.\n0 rows are fit to upload.\n")
        << c.name;
    EXPECT_EQ(read_file(report), report_header) << c.name;

    write_file(csv, c.header + "K0000000001,b,c\n");
    ProcessResult with_row = run_lodestow(with_report(check_args(csv, args), report));
    EXPECT_EQ(with_row.status, 1) << c.name << "\n" << with_row.out;
    EXPECT_TRUE(read_file(report).starts_with(report_header + c.fault)) << c.name << "\n" << read_file(report);
  }
}

// A whole row beyond the reader's limit ends reading: nothing after it is
// read or reported.
TEST(Report, ARowBeyondTheLimitIsTheLastLine) {
  TempDir dir;
  const std::string csv = dir.file("data.csv");
  const std::string report = dir.file("faults.csv");
  write_file(csv, "extended_id,batch\nK0000000001,b\nK0000000002,\"" + std::string(129u << 20, 'x') +
                      "\"\nK1,b\n");
  ProcessResult r = run_lodestow(with_report(check_args(csv, {}), report));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(after_banner(r.out), "Invalid row 2. The row is longer than 128 MiB.\n"
                                 "1 fault in 1 row; every one is listed in " + report + ".\n");
  EXPECT_EQ(read_file(report),
            report_header + "2,3,,too_long,,the row is longer than 128 MiB; nothing after it was read\n");
}

struct ConsoleCase {
  const char* name;
  std::string content;
  std::vector<std::string> extra_args;
  std::string count;         // the count line without its path
  std::string before;        // the count line stands before this text; at the end when empty
};

// Whatever the file, the console with --report is the console without it
// plus the count line, where the check ends; the exit status is the same.
TEST(Report, TheConsoleIsAsWithoutItPlusTheCountLine) {
  const std::string header = "extended_id,batch,expiry\n";
  std::string late_duplicate = make_csv(2500);
  late_duplicate += "K0000000007,L-1,2027-01-15\nK1,,\n";
  std::string mandatory_rows = header;
  for (int i = 1; i <= 8; ++i) mandatory_rows += "K0000000" + std::to_string(i) + "A," + (i == 3 || i == 7 ? "" : "b") + ",c\n";
  const std::vector<ConsoleCase> cases = {
      {"clean file", make_csv(10), {"--dry-run"}, "No faults; the report holds the header alone.", "10 rows are fit to upload."},
      {"clean file, verbose", make_csv(10), {"--dry-run", "--verbose"}, "No faults; the report holds the header alone.", "10 rows are fit"},
      {"empty mandatory values only", mandatory_rows, {"-m", "batch"}, "2 faults in 2 rows", ""},
      {"mandatory values, then a fault that ends the check", header + "K00000001A,,c\nK00000001A,b,c\nK1,,\n",
       {"-m", "batch"}, "4 faults in 3 rows", ""},
      {"a late duplicate, verbose", late_duplicate, {"--verbose", "-m", "batch"}, "3 faults in 2 rows", ""},
      {"name without a column", header + "K00000001A,b,c\nK00000002A,b,c\n", {"-m", "lot"}, "1 fault in 0 rows", ""},
      {"no key column", "gtin,batch\n1,b\n", {}, "1 fault in 0 rows", ""},
      {"unreadable as csv", "extended_id\nK00000001A\n", {}, "1 fault in 0 rows", ""},
  };
  for (const ConsoleCase& c : cases) {
    TempDir dir;
    const std::string csv = dir.file("data.csv");
    const std::string report = dir.file("faults.csv");
    write_file(csv, c.content);
    const auto args = check_args(csv, c.extra_args);
    ProcessResult without = run_lodestow(args);
    ProcessResult with = run_lodestow(with_report(args, report));
    std::string expected = without_times(after_banner(without.out));
    const bool clean = c.count.starts_with("No faults");
    // Without a report a faulty file ends with the hint that one lists every fault.
    const std::string hint = "--report FILE lists every fault of the file in one pass.\n";
    // A fault of the header is the only one, so no hint: the report would list nothing more.
    const bool header_fault = std::string(c.name) == "no key column";
    if (!clean && !header_fault) {
      EXPECT_TRUE(expected.ends_with(hint)) << c.name << expected;
      if (expected.ends_with(hint)) expected.resize(expected.size() - hint.size());
    }
    const std::string count_line = clean ? c.count + "\n" : c.count + "; every one is listed in " + report + ".\n";
    expected.insert(c.before.empty() ? expected.size() : expected.find(c.before), count_line);
    EXPECT_EQ(without_times(after_banner(with.out)), expected) << c.name;
    EXPECT_EQ(with.status, without.status) << c.name;
  }
}

// A clean file: the report holds its header line only, replaces an older
// report, and the upload goes on as without the option.
TEST(Report, ACleanFileIsUploadedAndItsReportIsEmpty) {
  TempDir dir;
  Sandbox sandbox(dir.path());
  const std::string csv = dir.file("data.csv");
  const std::string report = dir.file("faults.csv");
  write_file(csv, make_csv(1500));
  write_file(report, "an older report\n");
  ProcessResult r =
      run_lodestow({"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token, "--report", report});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("No faults; the report holds the header alone.\nPosting batches of 1000"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(sandbox.received_keys().size(), 1500u);
  EXPECT_EQ(read_file(report), report_header);
}

// The report is written before anything is sent, and never over the files
// the run reads or keeps.
TEST(Report, AReportThatCannotBeWrittenStopsTheRunBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    std::function<std::string(const TempDir&)> report_path;  // may prepare the folder
    int status;
    std::string message;  // %s: the report path; CSV: the csv file's
  };
  const std::vector<Case> cases = {
      {"folder missing", [](const TempDir& d) { return d.file("missing/faults.csv"); }, 4,
       "Could not write the report %s: No such file or directory\n"},
      {"a folder at the path",
       [](const TempDir& d) {
         std::filesystem::create_directory(d.file("faults.csv"));
         return d.file("faults.csv");
       },
       4, "Could not write the report %s: Is a directory\n"},
      {"the csv file", [](const TempDir& d) { return d.file("data.csv"); }, 2,
       "Usage error: the report %s is the csv file CSV; give --report a path of its own.\n"},
      {"the progress log",
       [](const TempDir& d) {
         write_file(d.file("data.csv.log"), R"({"posted_keys": ["K0000000000"]})");
         return d.file("data.csv.log");
       },
       2, "Usage error: the report %s is the progress log CSV.log; give --report a path of its own.\n"},
      {"the progress log yet to be written, through a link",
       [](const TempDir& d) {
         std::filesystem::create_directory_symlink(d.path(), d.file("link"));
         return d.file("link/data.csv.log");
       },
       2, "Usage error: the report %s is the progress log CSV.log; give --report a path of its own.\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Sandbox sandbox(dir.path());
    const std::string csv = dir.file("data.csv");
    write_file(csv, make_csv(20));
    const std::string report = c.report_path(dir);
    const std::string log_content = file_exists(csv + ".log") ? read_file(csv + ".log") : "";
    ProcessResult r = run_lodestow(
        {"--csv", csv, "--server", sandbox.url(), "--token", sandbox_token, "--report", report}, "r\n");
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.out;
    std::string message = with_path(c.message, report);
    if (auto at = message.find("CSV"); at != std::string::npos) message.replace(at, 3, csv);
    EXPECT_EQ(after_banner(r.out), message) << c.name;
    EXPECT_TRUE(sandbox.batches().empty()) << c.name;
    EXPECT_EQ(read_file(csv), make_csv(20)) << c.name;
    EXPECT_EQ(file_exists(csv + ".log") ? read_file(csv + ".log") : "", log_content) << c.name;
    for (const auto& name : files_in(dir.path())) EXPECT_EQ(name.find(".tmp."), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace lodestow::testing
