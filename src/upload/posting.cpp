#include "upload/posting.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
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
#include "upload/batch_part.h"
#include "upload/pending_rows.h"
#include "upload/progress_bar.h"
#include "upload/refused_rows.h"
#include "upload/request_body.h"

namespace lodestow {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view upload_path = "/api/v2/scm/upload/";
const std::string summary_rule(71, '~');
// How long the loop waits for the network before it looks at Ctrl-C and the
// retry timers again.
constexpr std::chrono::milliseconds longest_wait{100};

// One request: a batch, or a part of one, from the moment it is read until
// the service took it, refused it or it failed.
struct Batch {
  BatchPart part;
  int retries = 0;
  bool sending = false;       // a request is on the wire; else waiting to be sent again
  Clock::time_point due;      // when it may be sent again
  Clock::time_point sent_at;
};

// A place for one request in flight.
struct Slot {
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
// A batch refused for its content (400 or 422, with --keep-going) or as too
// large (413) is split in halves, each a request of its own, sent before any
// new batch; a half taken is recorded at once, a refused one split again,
// and a single row still refused is a refused row (--keep-going) or the
// run's failure. A body larger than max_body_bytes is split before it is
// sent. Halves take the same places as batches.
//
// A failure (after its retries), a file that changed, or Ctrl-C stops new
// batches. On a failure the requests on the wire are awaited and those
// taken are recorded, since the service may be applying them; batches only
// waiting to be sent again are dropped (the service did not take them).
// Ctrl-C drops every request at once.
class BatchLoop {
 public:
  BatchLoop(const PostingRun& run, std::size_t batch_total, std::size_t item_total, RefusedRows* refused)
      : run_(run),
        refused_(refused),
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
      if (transport_.active() == 0 && occupied() == 0 && (stop_ || (formed_ == batch_total_ && parts_.empty()))) {
        break;
      }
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
    while (!stop_ && transport_.active() < allowance_) {
      if (Slot* waiting = next_due(now)) {
        send(*waiting, now);
      } else if (occupied() < allowance_ && (!parts_.empty() || formed_ < batch_total_)) {
        auto free = std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.batch; });
        if (parts_.empty() && !form()) return;
        if (!take_next_part(*free)) continue;
        send(*free, now);
      } else {
        return;
      }
    }
  }

  static std::pair<std::size_t, std::size_t> file_order(const BatchPart& part) {
    return {part.batch, part.first_row()};
  }

  // The first batch in file order waiting to be sent again, once its wait is over.
  Slot* next_due(Clock::time_point now) {
    Slot* found = nullptr;
    for (Slot& slot : slots_) {
      if (!slot.batch || slot.batch->sending || slot.batch->due > now) continue;
      if (found == nullptr || file_order(slot.batch->part) < file_order(found->batch->part)) found = &slot;
    }
    return found;
  }

  // Reads the next batch into the parts to send (the batch, or its parts
  // when its body is too large); false when the file changed (the loop then
  // stops).
  bool form() {
    BatchPart batch;
    batch.batch = formed_;
    body_.start(run_.key);
    try {
      std::optional<std::size_t> block;
      while (batch.rows.size() < run_.chunk_size && rows_.next()) {
        if (block && rows_.batches_are_blocks() && rows_.block() != *block) {
          rows_.put_back();
          break;
        }
        block = rows_.block();
        body_.add_item(run_.header, rows_.fields(), rows_.key_column(), rows_.key_value());
        batch.rows.push_back({rows_.row_number(), rows_.line(), rows_.record(), std::string(rows_.key_value()),
                              body_.last_item_begin(), body_.last_item_end()});
      }
      // Rows were read for this batch: they must be rows of the checked file.
      if (batch.rows.empty()) csv_file_changed();
      run_.checked_file.confirm_unchanged();
    } catch (const RunExit& exit) {
      stop(exit);
      return false;
    }
    batch.body = std::string(body_.finish());
    batch.range_begin = batch.rows.front().row;
    batch.range_end = batch.rows.back().row + 1;
    if (rows_.batches_are_blocks()) {
      batch.range_begin -= (batch.range_begin - 1) % run_.chunk_size;
      batch.range_end = batch.range_begin + run_.chunk_size;
    }
    unresolved_rows_[formed_] = batch.rows.size();
    ++formed_;
    for (BatchPart& part : within_body_limit(std::move(batch))) parts_.push_back(std::move(part));
    return true;
  }

  // Moves the first part waiting into slot; false when it was not sent but
  // settled at once (a single row too large to send).
  bool take_next_part(Slot& slot) {
    BatchPart part = std::move(parts_.front());
    parts_.pop_front();
    if (part.idempotency_key.empty()) part.idempotency_key = idempotency_key(part.body);
    slot.batch.emplace();
    slot.batch->part = std::move(part);
    if (slot.batch->part.body.size() <= max_body_bytes) return true;
    too_large_to_send(slot);
    return false;
  }

  void send(Slot& slot, Clock::time_point now) {
    Batch& batch = *slot.batch;
    if (batch.retries == 0) run_.vlog(fmt::format("posting {}", part_name(batch.part)));
    transport_.start(static_cast<std::size_t>(&slot - slots_.data()), upload_url_,
                     run_.server.upload_headers(batch.part.idempotency_key), batch.part.body);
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
        } else if (result.status == 413 || (refused_ != nullptr && (result.status == 400 || result.status == 422))) {
          on_refused(slot, result);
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
    const BatchPart& part = slot.batch->part;
    FailedBatch span{part.batch + 1, part.first_row(), part.last_row(), std::nullopt};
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
    const BatchPart& part = slot.batch->part;
    row_count_ += part.rows.size();
    run_.vlog(fmt::format("{} posted", part_name(part)));
    // The service's numbers are outside input: a sum that would overflow stays at the maximum.
    if (__builtin_add_overflow(item_count_, counted_member(answer, counted_), &item_count_)) item_count_ = INT64_MAX;
    run_.vlog(fmt::format("items updated {}", item_count_));
    run_.outcome.rows_uploaded = row_count_;
    run_.outcome.codes_affected = item_count_;
    run_.outcome.batches_posted = ++recorded_;
    run_.log.record_batch(part.keys(), run_.vlog);
    resolved(part.batch, part.rows.size());
    grow_allowance();
  }

  // "batch 3", or "batch 3, rows 2501-2750" for a part of it, in verbose lines.
  static std::string part_name(const BatchPart& part) {
    if (part.whole) return fmt::format("batch {}", part.batch);
    return fmt::format("batch {}, rows {}-{}", part.batch, part.first_row(), part.last_row());
  }

  // Rows of a batch settled: taken, or refused.
  void resolved(std::size_t batch, std::size_t rows) {
    auto unresolved = unresolved_rows_.find(batch);
    unresolved->second -= rows;
    const bool batch_done = unresolved->second == 0;
    if (batch_done) unresolved_rows_.erase(unresolved);
    progress_.step(rows, batch_done);
  }

  // A part refused whole: its halves go first among the parts to send; a
  // single row is a refused row, or the run's failure without --keep-going.
  void on_refused(Slot& slot, const HttpResult& result) {
    BatchPart& part = slot.batch->part;
    if (part.rows.size() > 1) {
      run_.vlog(fmt::format("{} refused (HTTP {}): split in halves", part_name(part), result.status));
      auto [first, second] = split_in_halves(part);
      parts_.push_front(std::move(second));
      parts_.push_front(std::move(first));
      slot.batch.reset();
      return;
    }
    if (refused_ == nullptr) {
      failed(slot, result, upload_failure(result, AnswerVerdict::refused, run_.server.secrets()));
      return;
    }
    refuse_row(slot, describe_result(result, run_.server.secrets()));
  }

  // A single row whose body alone would be larger than any request may be.
  void too_large_to_send(Slot& slot) {
    const std::string reason = fmt::format("its request body would be {} bytes, more than the {} MiB allowed",
                                           slot.batch->part.body.size(), max_body_bytes >> 20);
    if (refused_ != nullptr) {
      refuse_row(slot, reason);
      return;
    }
    HttpResult nothing_sent;
    nothing_sent.outcome = TransportOutcome::not_connected;
    failed(slot, nothing_sent, "Upload failed: " + reason + ".");
  }

  void refuse_row(Slot& slot, std::string answer) {
    const BatchPart part = std::move(slot.batch->part);
    slot.batch.reset();
    const PartRow& row = part.rows.front();
    const bool within_limit = refused_->add({row.row, row.line, row.record, std::move(answer)});
    resolved(part.batch, 1);
    if (!within_limit && !stop_) stop(refused_->limit_passed());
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
    parts_.clear();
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
  RefusedRows* refused_;  // with --keep-going
  const std::size_t batch_total_;
  const std::size_t parallel_;
  std::size_t allowance_;
  const std::string counted_;
  ProgressBar progress_;
  PendingRows rows_;
  std::vector<Slot> slots_;
  RequestBody body_;
  std::deque<BatchPart> parts_;  // formed or split, waiting for a place, in the order they are sent
  std::map<std::size_t, std::size_t> unresolved_rows_;  // of each batch in flight, by number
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

  print_success(fmt::format("Posting batches of {0} items. Add {0} line numbers for line number errors per batch.",
                            run.chunk_size));
  print_line(fmt::format("Total items: {}, Total batches: {}", pending.rows, pending.batches));

  run.outcome.rows_skipped = run.outcome.rows_checked > pending.rows ? run.outcome.rows_checked - pending.rows : 0;

  std::optional<RefusedRows> refused = refused_rows_of(run);
  BatchLoop loop(run, pending.batches, pending.rows, refused ? &*refused : nullptr);
  try {
    loop.run();
  } catch (const RunExit&) {
    if (refused) refused->finish(true);
    throw;
  }
  if (refused) refused->finish(false);

  print_line(summary_rule);
  print_success(fmt::format("{} Items uploaded for processing.", loop.row_count()));
  print_success(fmt::format("{} Codes affected by this upload.", loop.item_count()));
  print_line(summary_rule);
  if (refused) {
    if (auto ending = refused->ending()) throw *ending;
  }
}

}  // namespace lodestow
