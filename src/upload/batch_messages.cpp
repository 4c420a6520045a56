/*
 * Formats waits, durations and part names from the arguments alone, and finds a refused row's
 * place in the file through the part's own row list.
 */
#include "upload/batch_messages.h"

#include <fmt/core.h>

#include <optional>

#include "service/upload_answer.h"

namespace lodestow {

std::string wait_text(std::chrono::steady_clock::duration wait) {
  // Rounding comes before the whole-second test, so 960 ms becomes 10 tenths and reads "1 s", not
  // "1.0 s".
  const auto tenths = std::chrono::round<std::chrono::duration<long, std::deci>>(wait).count();
  return tenths % 10 == 0 ? fmt::format("{} s", tenths / 10) : fmt::format("{}.{} s", tenths / 10, tenths % 10);
}

std::string part_name(const BatchPart& part) {
  if (part.whole) return fmt::format("batch {}", part.batch);
  return fmt::format("batch {}, rows {}-{}", part.batch, part.first_row(), part.last_row());
}

std::string with_place_in_file(std::string failure, const BatchPart& part, std::string_view answer,
                               std::string_view csv_name) {
  const std::optional<std::size_t> line = batch_line_named(answer);
  // The number counts rows of this part from 1, so 823 picks rows[822]; with no number, or one
  // past the part, the failure is returned unchanged.
  if (!line || *line > part.rows.size()) return failure;
  const PartRow& row = part.rows[*line - 1];
  const bool full_stop = failure.ends_with('.');
  // The full stop is taken off here and put back after the bracket.
  if (full_stop) failure.pop_back();
  return fmt::format("{} (row {}, line {} of {}){}", failure, row.row, row.line, csv_name, full_stop ? "." : "");
}

std::string duration_text(std::chrono::seconds duration) {
  const long seconds = static_cast<long>(duration.count());
  if (seconds % 60 == 0) return fmt::format("{} minute{}", seconds / 60, seconds == 60 ? "" : "s");
  return fmt::format("{} second{}", seconds, seconds == 1 ? "" : "s");
}

}  // namespace lodestow
