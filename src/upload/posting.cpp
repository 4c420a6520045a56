#include "upload/posting.h"

#include <fmt/core.h>

#include <string>

#include "base/console_messages.h"
#include "upload/batch_loop.h"
#include "upload/pending_rows.h"

namespace lodestow {
namespace {

const std::string summary_rule(71, '~');

}  // namespace

void post_batches(const PostingRun& run) {
  run.checked_file.confirm_unchanged();
  const PendingCount pending = count_pending_rows(run);
  const std::size_t item_total = pending.rows;
  const std::size_t batch_total = (item_total + run.chunk_size - 1) / run.chunk_size;

  run.outcome.rows_changed = pending.changed;
  if (!is_quiet()) {
    if (pending.changed == 1) {
      print_line("1 row changed since it was posted; it is sent again.");
    } else if (pending.changed > 1) {
      print_line(fmt::format("{} rows changed since they were posted; they are sent again.", pending.changed));
    }
    print_success(fmt::format("Posting batches of {0} items. Add {0} line numbers for line number errors per batch.",
                              run.chunk_size));
    print_line(fmt::format("Total items: {}, Total batches: {}", item_total, batch_total));
  }

  // Only unchanged rows are skipped: changed ones are among item_total.
  run.outcome.rows_skipped = run.outcome.rows_checked > item_total ? run.outcome.rows_checked - item_total : 0;

  BatchLoop loop(run, batch_total, item_total);
  loop.run();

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
    print_line(fmt::format("{} batches were already applied by the service; it did not apply them again.", repeated));
  }
}

}  // namespace lodestow
