#include "upload/posting.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "base/console_messages.h"
#include "service/failure_messages.h"
#include "base/interrupt.h"
#include "service/multi_transport.h"
#include "service/retry_policy.h"
#include "base/run_exit.h"
#include "service/upload_answer.h"
#include "upload/idempotency_key.h"
#include "csv/key_value.h"
#include "base/counted.h"
#include "upload/progress_bar.h"
#include "upload/request_body.h"
#include "upload/row_digest.h"

namespace lodestow {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view upload_path = "/api/v2/scm/upload/";
const std::string summary_rule(71, '~');
// How long the loop waits for the network before it looks at Ctrl-C and the
// retry timers again.
constexpr std::chrono::milliseconds longest_wait{100};

// Walks the data rows that are not yet in the progress log, in file order,
// and those in it whose row changed since it was posted (its digest is not
// the one recorded; a key without one counts as unchanged).
// The pass that only counts them can take seconds over a large file, all of
// it rows already posted on a resumed run: Ctrl-C ends it at once.
class PendingRows {
 public:
  enum class OnInterrupt { carry_on, abort };

  explicit PendingRows(const PostingRun& run, OnInterrupt on_interrupt = OnInterrupt::carry_on)
      : run_(run),
        key_column_(*run.header.column_of(run.key)),
        extended_(is_extended_id(run.key)),
        abort_on_interrupt_(on_interrupt == OnInterrupt::abort) {
    run_.reader.rewind();
    if (run_.reader.next(fields_) != ReadStatus::record) csv_file_changed();  // the header
  }

  // Moves to the next pending row; false at the end of the file.
  bool next() {
    for (;;) {
      if (abort_on_interrupt_ && interrupt_requested()) throw RunExit(exit_status::interrupted, "Aborted.");
      ReadStatus status = run_.reader.next(fields_);
      if (status == ReadStatus::end) {
        if (rows_read_ != run_.checked_rows) csv_file_changed();
        return false;
      }
      // The rows were checked before login; a file that no longer reads the
      // same was changed underneath the run, and nothing more may be sent.
      if (status != ReadStatus::record || ++rows_read_ > run_.checked_rows) csv_file_changed();
      auto raw = value_at(fields_, key_column_);
      auto normalized = raw ? normalize_key_value(extended_, *raw) : std::nullopt;
      if (!normalized || normalized->empty()) csv_file_changed();
      key_value_ = *normalized;
      digest_.reset();
      if (!run_.posted_keys.contains(key_value_)) return true;
      if (auto posted = run_.log.digest_of(key_value_); posted && *posted != digest()) {
        ++changed_;
        return true;
      }
    }
  }

  // The current row's digest as it is sent.
  std::uint64_t digest() {
    if (!digest_) digest_ = row_digest(run_.header, fields_, key_column_, key_value_);
    return *digest_;
  }
  // The rows met so far that are in the log but changed.
  std::size_t changed() const { return changed_; }

  const Fields& fields() const { return fields_; }
  std::string_view key_value() const { return key_value_; }
  std::size_t key_column() const { return key_column_; }
  // The current row's number among the data rows, as validation counts them.
  std::size_t row_number() const { return rows_read_; }

 private:
  const PostingRun& run_;
  std::size_t key_column_;
  bool extended_;
  Fields fields_;
  std::string_view key_value_;
  std::optional<std::uint64_t> digest_;
  bool abort_on_interrupt_;
  std::size_t rows_read_ = 0;
  std::size_t changed_ = 0;
};

struct PendingCount {
  std::size_t rows = 0;
  std::size_t changed = 0;  // of them, rows in the log whose row changed
};

PendingCount count_pending_rows(const PostingRun& run) {
  PendingRows rows(run, PendingRows::OnInterrupt::abort);
  PendingCount count;
  while (rows.next()) ++count.rows;
  count.changed = rows.changed();
  return count;
}

// One batch, from the moment it is read until the service took it or it failed.
struct Batch {
  std::size_t number = 0;     // among this run's batches, from 0
  std::size_t first_row = 0;  // data-row numbers in the file, from 1
  std::size_t last_row = 0;
  std::string_view body;      // in its slot's RequestBody
  std::string idempotency_key;
  int retries = 0;
  bool sending = false;       // a request is on the wire; else waiting to be sent again
  Clock::time_point due;      // when it may be sent again
  Clock::time_point sent_at;
};

// A place for one batch in flight; its buffers are reused batch after batch.
struct Slot {
  RequestBody body;
  std::vector<std::string> keys;  // the batch's key values, as the log records them
  std::vector<std::uint64_t> digests;  // their rows' digests, for the digest file
  std::optional<Batch> batch;
};

// The event loop: keeps up to `allowance` requests on the wire, reads the
// next batch only when there is room for it, and handles each answer as it
// arrives. Batches waiting to be sent again go before new ones.
//
// Throttling: a 429 or 503 halves the allowance (not below 1) and holds
// every start until its wait has passed; every `parallel` batches taken
// give one place back, up to `parallel`. An answer to a request sent before
// the allowance last fell says nothing new and does not halve it again.
//
// A failure (after its retries), a file that changed, or Ctrl-C stops new
// batches. On a failure the requests on the wire are awaited and those
// taken are recorded, since the service may be applying them; batches only
// waiting to be sent again are dropped (the service did not take them).
// Ctrl-C drops every request at once.
class BatchLoop {
 public:
  BatchLoop(const PostingRun& run, std::size_t batch_total, std::size_t item_total)
      : run_(run),
        batch_total_(batch_total),
        parallel_(std::max<std::size_t>(1, run.parallel)),
        allowance_(parallel_),
        counted_(is_extended_id(run.key) ? "codes_affected" : "total_updates"),
        progress_("Posting " + counted(batch_total, "batch", "batches"), batch_total, item_total),
        rows_(run),
        slots_(parallel_),
        transport_(parallel_, run.server.transport(), run.server.request_settings()),
        upload_url_(run.server.server_url() + std::string(upload_path)) {}

  void run() {
    for (;;) {
      if (interrupt_requested()) interrupted();
      launch(Clock::now());
      if (transport_.active() == 0 && occupied() == 0 && (stop_ || formed_ == batch_total_)) break;
      if (parallel_ > 1) progress_.set_in_flight(occupied());
      // A slot freed by an answer gets its next batch at once, not after the
      // log writes for the other answers that arrived with it.
      // Every answer that arrived is recorded, even after Ctrl-C.
      for (auto& finished : transport_.run(wait_time(Clock::now()))) {
        on_finished(finished.slot, finished.result);
        if (!interrupt_requested()) launch(Clock::now());
      }
    }
    progress_.close();
    if (stop_) throw *stop_;
  }

  std::size_t row_count() const { return row_count_; }
  std::int64_t item_count() const { return item_count_; }

 private:
  std::size_t occupied() const {
    auto has_batch = [](const Slot& s) { return s.batch.has_value(); };
    return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), has_batch));
  }

  void launch(Clock::time_point now) {
    if (stop_ || now < hold_until_) return;
    while (transport_.active() < allowance_) {
      if (Slot* waiting = next_due(now)) {
        send(*waiting, now);
      } else if (occupied() < allowance_ && formed_ < batch_total_) {
        auto free = std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.batch; });
        if (!form(*free)) return;
        send(*free, now);
      } else {
        return;
      }
    }
  }

  // The batch waiting longest to be sent again, once its wait is over.
  Slot* next_due(Clock::time_point now) {
    Slot* found = nullptr;
    for (Slot& slot : slots_) {
      if (!slot.batch || slot.batch->sending || slot.batch->due > now) continue;
      if (found == nullptr || slot.batch->number < found->batch->number) found = &slot;
    }
    return found;
  }

  // Reads the next batch into slot; false when the file changed (the loop then stops).
  bool form(Slot& slot) {
    Batch batch;
    batch.number = formed_;
    slot.keys.clear();
    slot.digests.clear();
    slot.body.start(run_.key);
    try {
      while (slot.keys.size() < run_.chunk_size && rows_.next()) {
        slot.body.add_item(run_.header, rows_.fields(), rows_.key_column(), rows_.key_value());
        slot.keys.emplace_back(rows_.key_value());
        slot.digests.push_back(rows_.digest());
        if (batch.first_row == 0) batch.first_row = rows_.row_number();
        batch.last_row = rows_.row_number();
      }
      // Rows were read for this batch: they must be rows of the checked file.
      if (slot.keys.empty()) csv_file_changed();
      run_.checked_file.confirm_unchanged();
    } catch (const RunExit& exit) {
      stop(exit);
      return false;
    }
    batch.body = slot.body.finish();
    batch.idempotency_key = idempotency_key(batch.body);
    slot.batch = std::move(batch);
    ++formed_;
    return true;
  }

  void send(Slot& slot, Clock::time_point now) {
    Batch& batch = *slot.batch;
    if (batch.retries == 0) run_.vlog(fmt::format("posting batch {}", batch.number));
    transport_.start(static_cast<std::size_t>(&slot - slots_.data()), upload_url_,
                     run_.server.upload_headers(batch.idempotency_key), batch.body);
    batch.sending = true;
    batch.sent_at = now;
  }

  // The same decisions, in the same order, as a blocking upload with its
  // retries: retry_policy.h decides, failure_messages.h words it.
  void on_finished(std::size_t index, const HttpResult& result) {
    Slot& slot = slots_[index];
    Batch& batch = *slot.batch;
    batch.sending = false;
    if (result.outcome == TransportOutcome::interrupted) {  // Ctrl-C, seen at the top of the loop
      slot.batch.reset();
      return;
    }
    const SecretRedactor& secrets = run_.server.secrets();
    switch (next_step(result, batch.retries)) {
      case NextStep::use_answer: {
        JudgedAnswer judged = judge_answer(result.status, result.body);
        if (judged.verdict == AnswerVerdict::success) {
          on_taken(slot, judged.object);
          slot.batch.reset();
        } else {
          failed(slot, result, upload_failure(result, judged.verdict, secrets));
        }
        return;
      }
      case NextStep::give_up:
        failed(slot, result, transport_failure("Upload", result, secrets));
        return;
      case NextStep::retry:
        break;
    }
    const int retry = ++batch.retries;
    const long wait = seconds_before_retry(result, retry);
    batch.due = Clock::now() + std::chrono::seconds(wait);
    const bool throttled =
        result.outcome == TransportOutcome::answered && (result.status == 429 || result.status == 503);
    // With several in flight, a throttled service answers many requests at
    // once: the line about the allowance speaks for all of them.
    if (!throttled || parallel_ == 1) print_notice(retry_notice("Upload", result, wait, retry, secrets));
    if (throttled) throttle(batch, result.status, wait);
    if (stop_) slot.batch.reset();
  }

  // The first failure ends the run once the batches on the wire are
  // answered; any later one is shown as it happens.
  void failed(Slot& slot, const HttpResult& result, const std::string& message) {
    const Batch& batch = *slot.batch;
    FailedBatch span{batch.number + 1, batch.first_row, batch.last_row, std::nullopt};
    span.http_status = received_status(result);
    slot.batch.reset();
    if (stop_) {
      print_error(name_failed_batch(message, span));
    } else {
      run_.outcome.failed_batch = span;
      stop(RunExit(exit_status::service, name_failed_batch(message, span)));
    }
  }

  void on_taken(const Slot& slot, const nlohmann::json& answer) {
    const Batch& batch = *slot.batch;
    row_count_ += slot.keys.size();
    run_.vlog(fmt::format("batch {} posted", batch.number));
    // The service's numbers are outside input: a sum that would overflow stays at the maximum.
    if (__builtin_add_overflow(item_count_, counted_member(answer, counted_), &item_count_)) item_count_ = INT64_MAX;
    run_.vlog(fmt::format("items updated {}", item_count_));
    run_.outcome.rows_uploaded = row_count_;
    run_.outcome.codes_affected = item_count_;
    run_.outcome.batches_posted = ++recorded_;
    run_.log.record_batch(slot.keys, run_.vlog, slot.digests);
    progress_.step(slot.keys.size());
    grow_allowance();
  }

  void throttle(const Batch& batch, long status, long wait_seconds) {
    hold_until_ = std::max(hold_until_, batch.due);
    if (last_decrease_ && batch.sent_at < *last_decrease_) return;
    last_decrease_ = Clock::now();
    taken_since_change_ = 0;
    const std::size_t fewer = std::max<std::size_t>(1, allowance_ / 2);
    if (fewer == allowance_) return;
    allowance_ = fewer;
    print_notice(fmt::format("The service asks for fewer requests (HTTP {}): now up to {} batches in flight, "
                             "new ones wait {} s.",
                             status, allowance_, wait_seconds));
  }

  void grow_allowance() {
    if (allowance_ == parallel_ || ++taken_since_change_ < parallel_) return;
    taken_since_change_ = 0;
    ++allowance_;
    print_notice(fmt::format("Now up to {} batches in flight.", allowance_));
  }

  // Stops new batches; batches only waiting to be sent again are dropped.
  void stop(RunExit exit) {
    stop_ = std::move(exit);
    for (Slot& slot : slots_) {
      if (slot.batch && !slot.batch->sending) slot.batch.reset();
    }
  }

  [[noreturn]] void interrupted() {
    transport_.abort_all();
    progress_.close();
    throw RunExit(exit_status::interrupted,
                  fmt::format("Interrupted: {} of this run {} recorded in the progress log {}. "
                              "Answer \"r\" on the next run to resume.",
                              counted(recorded_, "batch", "batches"), recorded_ == 1 ? "is" : "are", run_.log.path()));
  }

  std::chrono::milliseconds wait_time(Clock::time_point now) const {
    Clock::time_point until = now + longest_wait;
    if (!stop_) {
      for (const Slot& slot : slots_) {
        if (slot.batch && !slot.batch->sending) until = std::min(until, std::max(slot.batch->due, hold_until_));
      }
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    return std::max(wait, std::chrono::milliseconds(0));
  }

  const PostingRun& run_;
  const std::size_t batch_total_;
  const std::size_t parallel_;
  std::size_t allowance_;
  const std::string counted_;
  ProgressBar progress_;
  PendingRows rows_;
  std::vector<Slot> slots_;
  MultiTransport transport_;
  const std::string upload_url_;
  std::size_t formed_ = 0;
  std::size_t recorded_ = 0;
  std::size_t row_count_ = 0;
  std::int64_t item_count_ = 0;
  std::size_t taken_since_change_ = 0;
  Clock::time_point hold_until_{};
  std::optional<Clock::time_point> last_decrease_;
  std::optional<RunExit> stop_;
};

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
}

}  // namespace lodestow
