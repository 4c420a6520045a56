#include "upload/posting.h"

#include <fmt/core.h>

#include <optional>
#include <string>

#include "base/console_messages.h"
#include "base/counted.h"
#include "upload/batch_loop.h"
#include "upload/pending_rows.h"
#include "upload/refused_rows.h"
#include "upload/send_record.h"

namespace lodestow {
namespace {

const std::string summary_rule(71, '~');

// With --keep-going, the register of refused rows, reading the header's
// place in the file as the posting pass does.
std::optional<RefusedRows> refused_rows_of(const PostingRun& run) {
  if (run.keep_going == nullptr) return std::nullopt;
  const KeepGoing& settings = *run.keep_going;
  PendingRows at_header(run);
  RejectsFile file(settings.rejects, settings.input_fd, at_header.header(), at_header.has_byte_order_mark());
  return RefusedRows(std::move(file), settings.max_rejects, settings.report, run.outcome);
}

}  // namespace

void post_batches(const PostingRun& run) {
  run.checked_file.confirm_unchanged();
  const PendingCount pending = count_pending_rows(run);
  std::vector<BatchPart> repeats = run.sends != nullptr ? run.sends->unsettled() : std::vector<BatchPart>{};
  std::size_t item_total = pending.rows;
  for (const BatchPart& part : repeats) item_total += part.rows.size();
  const std::size_t batch_total = pending.batches + repeats.size();

  run.outcome.rows_changed = pending.changed;
  if (!is_quiet()) {
    if (pending.changed == 1) {
      print_line("1 row changed since it was posted; it is sent again.");
    } else if (pending.changed > 1) {
      print_line(fmt::format("{} rows changed since they were posted; they are sent again.", pending.changed));
    }
    if (!repeats.empty()) {
      print_line(fmt::format("{} left unsettled by an earlier run {} sent again first, as {} sent then.",
                             counted(repeats.size(), "request", "requests"), repeats.size() == 1 ? "is" : "are",
                             repeats.size() == 1 ? "it was" : "they were"));
    }
    print_success(fmt::format("Posting batches of {0} items. Add {0} line numbers for line number errors per batch.",
                              run.chunk_size));
    print_line(fmt::format("Total items: {}, Total batches: {}", item_total, batch_total));
  }

  // Only unchanged rows are skipped: changed ones are among item_total.
  run.outcome.rows_skipped = run.outcome.rows_checked > item_total ? run.outcome.rows_checked - item_total : 0;

  std::optional<RefusedRows> refused = refused_rows_of(run);
  BatchLoop loop(run, pending.plan, std::move(repeats), batch_total, item_total, refused ? &*refused : nullptr);
  try {
    loop.run();
  } catch (const RunExit&) {
    if (refused) refused->finish(true);
    throw;
  }
  // Every send of the run was taken or refused: none is left to repeat.
  if (run.sends != nullptr) run.sends->clear_when_idle(true);
  if (refused) refused->finish(false);

  // Quiet with the JSON line, standard error is what a cron job mails: a
  // clean night leaves it empty, its numbers are in the JSON line.
  const bool refused_some = refused && refused->count() > 0;
  if (!(is_quiet() && results_go_to_stderr()) || refused_some) {
    print_line(summary_rule);
    print_success(fmt::format("{} Items uploaded for processing.", loop.row_count()));
    print_success(fmt::format("{} Codes affected by this upload.", loop.item_count()));
    print_line(summary_rule);
    // The counts above are this run's requests and the service's answers; a
    // batch answered from the service's store was applied by an earlier run.
    const std::size_t repeated = run.outcome.batches_repeated;
    if (repeated == 1) {
      print_line("1 batch was already applied by the service; it did not apply it again.");
    } else if (repeated > 1) {
      print_line(
          fmt::format("{} batches were already applied by the service; it did not apply them again.", repeated));
    }
  }
  if (refused) {
    if (auto ending = refused->ending()) throw *ending;
  }
}

}  // namespace lodestow
