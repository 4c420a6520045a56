#include "csv/validation.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/closest_name.h"
#include "base/control_characters.h"
#include "base/console_messages.h"
#include "base/counted.h"
#include "base/interrupt.h"
#include "base/run_exit.h"
#include "csv/chunked_check.h"
#include "csv/csv_dialect.h"
#include "csv/duplicate_check.h"
#include "csv/key_value.h"
#include "csv/refused_record.h"
#include "csv/row_shape.h"
#include "csv/utf8.h"

namespace lodestow {
namespace {

constexpr std::string_view report_hint = "--report FILE lists every fault of the file in one pass.";

// What to do about a file that is not UTF-8: spreadsheet programs save it so
// under a name of their own.
constexpr std::string_view utf8_advice =
    "Save the file as UTF-8 (\"CSV UTF-8\" in spreadsheet programs), then run again.";

// Under --quiet, lines of one kind (an empty value of one mandatory name)
// beyond this many are counted instead of shown, so that a cron mail stays
// short; the report lists them all.
constexpr std::size_t quiet_lines_per_kind = 20;

// "42,509": a count a reader takes in at a glance.
std::string with_thousands(std::size_t count) {
  std::string digits = std::to_string(count);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

// The header's name meant by one that is no column, when one is near it and
// fit to be shown (a control character would act on the terminal).
std::optional<std::string> name_meant(std::string_view name, const Header& header) {
  std::optional<std::string> meant = closest_name(name, header.names());
  if (!meant || meant->empty() || has_control_character(*meant)) return std::nullopt;
  return meant;
}

// A name of the header with a blank at either end is shown in quotes: the
// blank is what is wrong.
std::string shown_name(const std::string& name) {
  const bool blank_at_an_end = !name.empty() && (std::isspace(static_cast<unsigned char>(name.front())) != 0 ||
                                                 std::isspace(static_cast<unsigned char>(name.back())) != 0);
  return blank_at_an_end ? "\"" + name + "\"" : name;
}

// "The header's names: Extended ID, batch, expiry." Names that would act on
// the terminal are left out; a very wide header is cut.
std::string header_names_line(const Header& header) {
  constexpr std::size_t most = 20;
  std::string line = "The header's names: ";
  std::size_t shown = 0;
  for (const std::string& name : header.names()) {
    if (has_control_character(name)) continue;
    if (shown == most) {
      line += fmt::format(", and {} more", header.names().size() - most);
      break;
    }
    line += (shown++ == 0 ? "" : ", ") + shown_name(name);
  }
  return line;
}

// "Batch is not a column of the header (did you mean batch?)".
std::string not_a_column(std::string_view name, const Header& header) {
  if (auto meant = name_meant(name, header)) {
    return fmt::format("{} is not a column of the header (did you mean {}?)", name, shown_name(*meant));
  }
  return fmt::format("{} is not a column of the header.", name);
}

// What the check tells the operator. The console shows the lines it has
// always shown, up to and including the first fault that ends the check;
// the report, when there is one, gets every fault.
class Findings {
 public:
  Findings(const VerboseLog& vlog, FaultReport* report, CheckTally& tally)
      : vlog_(vlog), report_(report), tally_(tally) {}

  bool reporting() const { return report_ != nullptr; }
  // Verbose lines are part of the console's account and end with it.
  void vlog(std::string_view msg) const {
    if (!ended_) vlog_(msg);
  }

  // A fault that ends the check as the console tells it. Without a report
  // the run ends here; with one the check goes on and the console is silent.
  // The explanation, when there is one, is a second line under it.
  void end_with(const std::string& message, const std::optional<std::string>& explanation = std::nullopt) {
    if (!ended_) {
      show(message);
      if (explanation) show(*explanation);
    }
    ended_ = true;
    if (report_ == nullptr) throw faulty_file();
  }
  // A fault line that does not end the check (an empty mandatory value).
  void list(const std::string& message) {
    ++listed_;
    if (!ended_) show(message, Listed::yes);
  }
  // A line that says why the listed lines after it come.
  void explain(const std::string& message) {
    if (!ended_) show(message, Listed::yes);
  }
  // A data row was read; rows after the one that ended the check count only
  // for the report, which the check goes on to write.
  void row_read(std::uint64_t row) {
    if (!ended_ || report_ != nullptr) tally_.rows_read = static_cast<std::size_t>(row);
  }
  // The end of a check that found a file not fit to upload.
  RunExit faulty_file() const {
    const bool hint = report_ == nullptr && !report_hint_said_;
    return RunExit(exit_status::invalid_file, {}, hint ? std::string(report_hint) : std::string());
  }
  // The fault is in the header, the only one a report would list; or a
  // line already said what a report would list.
  void no_report_hint() { report_hint_said_ = true; }
  // A fault line counted but, under --quiet, not shown.
  void hold_back() {
    ++listed_;
    if (!ended_) ++tally_.fault_lines;
  }
  // A line about lines held back: not a fault of its own.
  void note(const std::string& message) {
    if (!ended_) list_error(message);
  }
  void report(const Fault& fault) {
    if (report_ != nullptr) report_->add(fault);
  }

  // Whether the console has shown a fault, which ends the run with status 1.
  bool any_console_fault() const { return ended_ || listed_ > 0; }
  bool ended() const { return ended_; }
  std::size_t listed() const { return listed_; }

 private:
  enum class Listed { no, yes };
  void show(const std::string& message, Listed listed = Listed::no) {
    if (tally_.fault_lines++ == 0) tally_.first_fault = message;
    if (listed == Listed::yes) {
      list_error(message);
    } else {
      print_error(message);
    }
  }

  const VerboseLog& vlog_;
  FaultReport* report_;
  CheckTally& tally_;
  bool ended_ = false;
  bool report_hint_said_ = false;
  std::size_t listed_ = 0;
};

// The last checks of a row (uniqueness, then its mandatory values) wait
// until the next row has been read: the key's slot in the set is fetched
// from memory meanwhile. Messages keep their order, since a row's pending
// checks always run before anything is said about the row after it.
class PendingChecks {
 public:
  PendingChecks(Findings& findings, std::optional<DuplicateCheck>& duplicates, const std::string& key,
                const std::vector<std::string>& mandatory)
      : findings_(findings), duplicates_(duplicates), key_(key), mandatory_(mandatory),
        lines_of_kind_(mandatory.size(), 0) {}

  void hold(std::uint64_t row, std::uint64_t line) {
    row_ = row;
    line_ = line;
    has_key_ = false;
    empty_mandatory_.clear();
  }
  void hold_key(std::string_view key_value, std::string_view raw) {
    has_key_ = true;
    key_value_.assign(key_value);
    if (findings_.reporting()) raw_.assign(raw);
    hash_ = DuplicateCheck::hash_of(key_value_);
    duplicates_->prefetch(hash_);
  }
  void empty_mandatory_value(std::size_t index, bool has_column) { empty_mandatory_.push_back({index, has_column}); }
  // The lines that say which mandatory names are no column, shown once
  // before the first row reports them.
  void explain_names_without_column(std::vector<std::string> lines) { explanations_ = std::move(lines); }

  // One line for each kind of line --quiet held back.
  void tell_held_back() {
    for (std::size_t m = 0; m < lines_of_kind_.size(); ++m) {
      if (lines_of_kind_[m] <= quiet_lines_per_kind) continue;
      const std::size_t held = lines_of_kind_[m] - quiet_lines_per_kind;
      findings_.note(fmt::format("... and {} more {} like these (empty value in {}){}", with_thousands(held),
                                 held == 1 ? "line" : "lines", mandatory_[m],
                                 findings_.reporting() ? "." : "; --report FILE lists them all."));
      findings_.no_report_hint();
    }
  }

  void run() {
    if (row_ == 0) return;
    if (has_key_) check_unique();
    for (const auto& [m, has_column] : empty_mandatory_) {
      if (!has_column && !explanations_.empty()) {
        for (const std::string& line : explanations_) findings_.explain(line);
        explanations_.clear();
      }
      if (is_quiet() && ++lines_of_kind_[m] > quiet_lines_per_kind) {
        findings_.hold_back();
      } else {
        findings_.list(fmt::format("Line {} contains empty value in {}", row_, mandatory_[m]));
      }
      // A name without a column is one line at the header in the report.
      if (has_column) {
        findings_.report({FaultKind::mandatory_empty, row_, line_, mandatory_[m], "",
                          "a mandatory value must not be empty"});
      }
    }
    row_ = 0;
  }

 private:
  void check_unique() {
    const std::optional<FirstSeen> first = duplicates_->first_seen(key_value_, hash_, row_);
    if (!first) return;
    findings_.end_with(fmt::format("Invalid row {}. Key value {} is a duplicate.", row_, key_value_));
    std::string detail = fmt::format("first seen in row {} (line {})", first->row, first->line);
    if (raw_ != key_value_) detail = fmt::format("key {}, {}", key_value_, detail);
    findings_.report({FaultKind::key_duplicate, row_, line_, key_, raw_, detail});
  }

  struct EmptyMandatory {
    std::size_t index;
    bool has_column;
  };

  Findings& findings_;
  std::optional<DuplicateCheck>& duplicates_;
  const std::string& key_;
  const std::vector<std::string>& mandatory_;
  std::uint64_t row_ = 0;  // 0: nothing held
  std::uint64_t line_ = 0;
  bool has_key_ = false;
  std::string key_value_;
  std::string raw_;
  std::uint64_t hash_ = 0;
  std::vector<EmptyMandatory> empty_mandatory_;
  std::vector<std::string> explanations_;
  std::vector<std::size_t> lines_of_kind_;  // lines said of each mandatory name
};

class FileCheck {
 public:
  FileCheck(const InputFile& file, const std::string& key, const std::vector<std::string>& mandatory,
            const VerboseLog& vlog, FaultReport* report, CheckTally& tally)
      : file_(file),
        key_(key),
        mandatory_(mandatory),
        extended_(is_extended_id(key)),
        tally_(tally),
        findings_(vlog, report, tally),
        report_(report),
        pending_(findings_, duplicates_, key_, mandatory_) {}

  CheckedFile run();

 private:
  std::optional<char> detect_delimiter_of_first_line();
  bool read_header(CsvReader& reader, Fields& fields);
  void check_header_names(const Header& header);
  void report_faults_spoiling_rows();
  bool checked_in_chunks(const CsvReader& reader, const Header& header);
  void check_rows(CsvReader& reader, const Header& header);
  void check_row(const Fields& fields, const Header& header, const CsvReader& reader, std::uint64_t row);
  void finish();
  std::size_t key_count() const {
    if (rows_in_chunks_) return *rows_in_chunks_;  // each row of a clean file holds a key of its own
    return duplicates_ ? duplicates_->size() : 0;
  }

  // After a fault that leaves nothing to read; the console has shown it, so
  // finish() ends the run.
  [[noreturn]] void stop_reading() {
    finish();
    throw findings_.faulty_file();
  }
  void end_with_unreadable() {
    findings_.end_with(fmt::format("Oops, could not read {} as a valid *.csv file.", file_.name()));
  }

  const InputFile& file_;
  const std::string& key_;
  const std::vector<std::string>& mandatory_;
  const bool extended_;
  CheckTally& tally_;
  Findings findings_;
  FaultReport* report_;
  std::optional<DuplicateCheck> duplicates_;  // once the header names the key's column
  PendingChecks pending_;
  std::optional<std::size_t> key_column_;
  std::vector<std::optional<std::size_t>> mandatory_columns_;
  std::uint64_t file_size_ = 0;
  std::optional<std::size_t> rows_in_chunks_;  // when the rows were checked on several threads
  // With a report: faults of the header that spoil every data row, held
  // until the first one is read. They point into the header and mandatory_.
  std::vector<Fault> faults_spoiling_rows_;
};

std::optional<char> FileCheck::detect_delimiter_of_first_line() {
  findings_.vlog("checking first line of CSV file");
  FirstLine first = read_first_line(file_.descriptor(), CsvReader::max_record_bytes);
  if (!first.read_ok) {
    RefusedRecord refused = refused_header(first.too_long ? ReadStatus::too_long : ReadStatus::io_error, first.error);
    end_with_unreadable();
    findings_.report({refused.kind, 0, 1, "", "", refused.detail});
    return std::nullopt;
  }
  if (TextFault fault = check_text(first.text); fault != TextFault::none) {
    RefusedRecord refused =
        refused_header(fault == TextFault::nul_byte ? ReadStatus::nul_byte : ReadStatus::invalid_utf8, 0);
    findings_.no_report_hint();
    findings_.end_with(fmt::format("Oops, could not read {} as a valid *.csv file.", file_.name()),
                       fault == TextFault::nul_byte ? std::nullopt : std::optional<std::string>(utf8_advice));
    findings_.report({refused.kind, 0, 1, "", "", refused.detail});
    return std::nullopt;
  }
  auto delimiter = detect_delimiter(first.text);
  if (!delimiter) {
    std::string_view text = first.text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    const char* detail = first.text.empty() ? "the file is empty"
                         : text.empty()     ? "the first line is empty; it must hold the header"
                                            : "the header needs \",\" or \";\" between its names";
    end_with_unreadable();
    findings_.report({FaultKind::header, 0, 1, "", text, detail});
  }
  return delimiter;
}

bool FileCheck::read_header(CsvReader& reader, Fields& fields) {
  ReadStatus status = reader.next(fields);
  if (status == ReadStatus::record) return true;
  end_with_unreadable();
  if (status == ReadStatus::end) {
    findings_.report({FaultKind::header, 0, 1, "", "", "the file is empty"});
  } else {
    RefusedRecord refused = refused_header(status, reader.read_error());
    findings_.report({refused.kind, 0, 1, "", "", refused.detail});
  }
  return false;
}

// Faults of the header itself are one report line each, not one per row;
// the console keeps telling them by the rows they spoil. A repeated name or
// a mandatory name without a column spoils only data rows: it is a fault
// once the file has one (see report_faults_spoiling_rows).
void FileCheck::check_header_names(const Header& header) {
  findings_.vlog("Test header row");
  key_column_ = header.column_of(key_);
  if (!key_column_) {
    // Its own line says it is not in the header; the second names what the
    // header holds, and the one meant when one is near. A fault of the
    // header is the only one: the report would list nothing more.
    std::string names = header_names_line(header);
    if (auto meant = name_meant(key_, header)) {
      names += fmt::format(" (did you mean {}?)", shown_name(*meant));
    } else {
      names += ".";
    }
    findings_.no_report_hint();
    findings_.end_with(fmt::format("The csv header row doesn't contain your key: {}", key_), names);
    findings_.report({FaultKind::header, 0, 1, key_, "", "the header has no column named as the data key"});
  }
  const bool reporting = findings_.reporting();
  if (reporting) {
    for (std::string_view name : header.repeated_names()) {
      faults_spoiling_rows_.push_back({FaultKind::header, 0, 1, name, "", "a name may stand only once in the header"});
    }
  }
  std::vector<std::string_view> reported;
  std::vector<std::string> explanations;
  for (const auto& name : mandatory_) {
    mandatory_columns_.push_back(header.column_of(name));
    if (mandatory_columns_.back() || std::find(reported.begin(), reported.end(), name) != reported.end()) continue;
    reported.push_back(name);
    explanations.push_back(not_a_column(name, header));
    if (reporting) {
      faults_spoiling_rows_.push_back(
          {FaultKind::mandatory_not_a_column, 0, 1, name, "", "the header has no column of this name"});
    }
  }
  pending_.explain_names_without_column(std::move(explanations));
}

// Called as the first data row is read, before anything is said about it:
// the header's lines stay first in the report.
void FileCheck::report_faults_spoiling_rows() {
  for (const Fault& fault : faults_spoiling_rows_) findings_.report(fault);
  faults_spoiling_rows_.clear();
}

// A large file whose header passed is first checked on several threads,
// which can only tell that it is clean; anything else it leaves to the
// one-thread check, which then tells it from the first row on. Said here
// is what the one-thread check says of a clean file.
bool FileCheck::checked_in_chunks(const CsvReader& reader, const Header& header) {
  if (!key_column_ || findings_.any_console_fault()) return false;
  if (report_ != nullptr && (report_->fault_count() > 0 || !faults_spoiling_rows_.empty())) return false;
  const RowBytes bytes{file_.descriptor(), reader.delimiter(), reader.position(), file_size_};
  const Chunking chunking = chunking_for(bytes.to - bytes.from);
  if (!chunking.in_chunks()) return false;
  const ChunkedCheck checked =
      check_in_chunks(bytes, {header, *key_column_, extended_, mandatory_columns_}, chunking);
  if (checked.verdict == ChunkedVerdict::unknown) return false;
  findings_.vlog("testing all rows to match header and ensure key is unique");
  if (checked.verdict == ChunkedVerdict::interrupted) {
    findings_.row_read(checked.rows);
    throw RunExit(exit_status::interrupted, "Aborted.");
  }
  for (std::uint64_t i = 1; i < checked.rows; i += 1000) findings_.vlog(fmt::format("checking row {}", i));
  findings_.row_read(checked.rows);
  rows_in_chunks_ = static_cast<std::size_t>(checked.rows);
  return true;
}

void FileCheck::check_rows(CsvReader& reader, const Header& header) {
  findings_.vlog("testing all rows to match header and ensure key is unique");
  Fields fields;
  const std::uint64_t rows_from = reader.position();
  for (std::uint64_t i = 0;; ++i) {
    if (duplicates_) duplicates_->row_starts(i + 1, reader.position(), reader.next_line());
    ReadStatus status = reader.next(fields);
    pending_.run();
    if (status == ReadStatus::end) break;
    const std::uint64_t row = i + 1;
    findings_.row_read(row);
    if (i == 0) report_faults_spoiling_rows();
    if (duplicates_) duplicates_->expect_more_rows(row, reader.position() - rows_from, file_size_ - rows_from);
    // Said of every row, also of one that cannot be read.
    if (i % 1000 == 1) {
      findings_.vlog(fmt::format("checking row {}", i));
      if (interrupt_requested()) throw RunExit(exit_status::interrupted, "Aborted.");
    }
    if (status != ReadStatus::record) {
      RefusedRecord refused = refused_row(status, row, reader.read_error());
      findings_.end_with(refused.message, refused.kind == FaultKind::not_utf8
                                              ? std::optional<std::string>(utf8_advice)
                                              : std::nullopt);
      findings_.report({refused.kind, row, reader.line(), "", "", refused.detail});
      if (reader.skip_refused_record()) continue;
      break;  // nothing after it can be read
    }
    check_row(fields, header, reader, row);
  }
}

void FileCheck::check_row(const Fields& fields, const Header& header, const CsvReader& reader, std::uint64_t row) {
  const std::uint64_t line = reader.line();
  pending_.hold(row, line);
  const ShapeFault shape = shape_fault(header, fields, reader.delimiter(), reader.record_has_line_end());
  if (shape == ShapeFault::value_count) {
    findings_.end_with(fmt::format("Invalid row {}. Make sure the values correspond to the header", row));
    // A header that repeats a name spoils every row; the report says so once, at the header.
    if (fields.size() > header.names().size()) {
      findings_.report({FaultKind::shape, row, line, "", "",
                        fmt::format("{} for a header of {}", counted(fields.size(), "value", "values"),
                                    counted(header.names().size(), "name", "names"))});
    }
  } else if (shape != ShapeFault::none) {
    const std::string hint = shape_hint(shape, reader.delimiter());
    findings_.end_with(fmt::format("Invalid row {}. Make sure the values correspond to the header", row), hint);
    findings_.report({FaultKind::shape, row, line, "", "", hint});
  }
  if (key_column_) {
    auto raw = value_at(fields, *key_column_);
    switch (CheckedKey checked = check_key_value(extended_, raw); checked.fault) {
      case KeyFault::missing:
        findings_.end_with(fmt::format("Invalid row {}. Key value is invalid/missing.", row));
        findings_.report({FaultKind::key_missing, row, line, key_, "",
                          raw ? "a key must not be empty" : "the row ends before the key column"});
        break;
      case KeyFault::too_short:
        findings_.end_with(fmt::format("Invalid row {}. Key value is invalid/missing.", row));
        findings_.report({FaultKind::key_short, row, line, key_, *raw, "a key must be longer than 8 characters"});
        break;
      case KeyFault::bad_url:
        findings_.end_with(fmt::format("Invalid row {}. A bad key value has been detected: {}", row, *raw));
        findings_.report({FaultKind::key_bad_url, row, line, key_, *raw,
                          "a key written as a URL needs a fifth \"/\"-separated piece that is not empty"});
        break;
      case KeyFault::none:
        pending_.hold_key(checked.value, *raw);
        break;
    }
  }
  for (std::size_t m = 0; m < mandatory_.size(); ++m) {
    auto value = mandatory_columns_[m] ? value_at(fields, *mandatory_columns_[m]) : std::nullopt;
    if (!value || value->empty()) pending_.empty_mandatory_value(m, mandatory_columns_[m].has_value());
  }
}

std::string report_count_line(const FaultReport& report) {
  if (report.fault_count() == 0) return "No faults; the report holds the header alone.";
  return fmt::format("{} in {}; every one is listed in {}.", counted(report.fault_count(), "fault", "faults"),
                     counted(report.row_count(), "row", "rows"), report.path());
}

// The console's closing lines, then the report put in place and counted;
// a file with a fault the console showed ends the run here.
void FileCheck::finish() {
  pending_.tell_held_back();
  if (!findings_.ended()) {
    findings_.vlog(fmt::format("done validating {} rows", key_count()));
    if (findings_.listed() > 0) print_line("Please correct the mistake(s) then re-upload.");
  }
  if (report_ != nullptr) {
    report_->commit();
    tally_.report_faults = report_->fault_count();
    tally_.report_rows = report_->row_count();
    // Quiet with the JSON line, a clean file says nothing: the line is what a cron job mails.
    if (report_->fault_count() > 0 || !(is_quiet() && results_go_to_stderr())) {
      print_line(report_count_line(*report_));
    }
  }
  if (findings_.any_console_fault()) throw findings_.faulty_file();
}

CheckedFile FileCheck::run() {
  std::optional<FileIdentity> identity = FileIdentity::of(file_);
  if (!identity) {
    end_with_unreadable();
    findings_.report({FaultKind::read_error, 0, 1, "", "", "the file could not be read"});
    stop_reading();
  }
  file_size_ = identity->size();

  std::optional<char> delimiter = detect_delimiter_of_first_line();
  if (!delimiter) stop_reading();
  findings_.vlog("converting header of CSV file");
  CsvReader reader(file_.descriptor(), *delimiter);
  reader.limit_to(file_size_);  // rows appended while the check runs are not checked, so not read
  reader.rewind();
  Fields fields;
  if (!read_header(reader, fields)) stop_reading();
  Header header(fields);
  check_header_names(header);
  if (!checked_in_chunks(reader, header)) {
    if (key_column_) duplicates_.emplace(file_.descriptor(), *delimiter, file_size_, *key_column_, extended_);
    check_rows(reader, header);
  }
  finish();

  // The check read the file as it stood when it began.
  identity->confirm_unchanged();
  reader.rewind();
  return {std::move(reader), std::move(header), key_count(), *identity};
}

}  // namespace

CheckedFile validate_csv(const InputFile& file, const std::string& key, const std::vector<std::string>& mandatory,
                         const VerboseLog& vlog, FaultReport* report, CheckTally* tally) {
  CheckTally own_tally;
  CheckTally& counts = tally != nullptr ? *tally : own_tally;
  if (!file.name().ends_with(".csv")) {
    counts.first_fault = fmt::format("{} is not a valid *.csv file.", file.name());
    counts.fault_lines = 1;
    print_error(counts.first_fault);
    throw RunExit(exit_status::invalid_file);
  }
  return FileCheck(file, key, mandatory, vlog, report, counts).run();
}

}  // namespace lodestow
