#include "csv/fault_report.h"

#include <fmt/core.h>

#include "base/run_exit.h"
#include "csv/csv_value.h"
#include "csv/utf8.h"

namespace lodestow {
namespace {

constexpr std::size_t max_value_characters = 200;
constexpr std::string_view report_header = "row,line,column,fault,value,detail\n";

std::string_view name_of(FaultKind kind) {
  switch (kind) {
    case FaultKind::header: return "header";
    case FaultKind::shape: return "shape";
    case FaultKind::key_missing: return "key_missing";
    case FaultKind::key_short: return "key_short";
    case FaultKind::key_bad_url: return "key_bad_url";
    case FaultKind::key_duplicate: return "key_duplicate";
    case FaultKind::mandatory_empty: return "mandatory_empty";
    case FaultKind::mandatory_not_a_column: return "mandatory_not_a_column";
    case FaultKind::not_utf8: return "not_utf8";
    case FaultKind::nul_byte: return "nul_byte";
    case FaultKind::too_long: return "too_long";
    case FaultKind::unclosed_quote: return "unclosed_quote";
    case FaultKind::read_error: return "read_error";
    case FaultKind::refused: return "refused";
  }
  return "";
}

// A spreadsheet takes a cell that begins with one of these for a formula
// (or strips it): a value from the file such as "=HYPERLINK(...)" would run
// when the report is opened. A leading ' makes it plain text.
bool could_start_a_formula(std::string_view text) {
  return !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
}

// Column names come from the command line as well as from the file, and
// only the file's text is known to be UTF-8.
void append_text(std::string& out, std::string_view text) {
  std::string valid = valid_utf8(text);
  if (could_start_a_formula(valid)) valid.insert(0, 1, '\'');
  append_csv_value(out, valid);
}

}  // namespace

FaultReport::FaultReport(std::string path) : path_(std::move(path)) {
  try {
    file_.emplace(path_);
    file_->write(report_header);
  } catch (const FileWriteError& error) {
    cannot_write(error.what());
  }
}

void FaultReport::add(const Fault& fault) {
  ++fault_count_;
  if (fault.row != 0 && fault.row != last_row_) {
    ++row_count_;
    last_row_ = fault.row;
  }
  line_.clear();
  if (fault.row != 0) line_ += std::to_string(fault.row);
  line_ += ',';
  line_ += std::to_string(fault.line);
  line_ += ',';
  append_text(line_, fault.column);
  line_ += ',';
  line_ += name_of(fault.kind);
  line_ += ',';
  append_text(line_, first_characters(fault.value, max_value_characters));
  line_ += ',';
  append_text(line_, fault.detail);
  line_ += '\n';
  try {
    file_->write(line_);
  } catch (const FileWriteError& error) {
    cannot_write(error.what());
  }
}

void FaultReport::commit() {
  try {
    file_->commit();
  } catch (const FileWriteError& error) {
    cannot_write(error.what());
  }
}

void FaultReport::cannot_write(const std::string& reason) const {
  throw RunExit(exit_status::log_write, fmt::format("Could not write the report {}: {}", path_, reason));
}

}  // namespace lodestow
