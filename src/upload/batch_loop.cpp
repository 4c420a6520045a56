#include "upload/batch_loop.h"

#include <fmt/core.h>

#include <algorithm>

#include "base/console_messages.h"
#include "base/counted.h"
#include "base/interrupt.h"
#include "csv/key_value.h"
#include "service/failure_messages.h"
#include "service/retries_told.h"
#include "service/retry_policy.h"
#include "service/upload_answer.h"
#include "upload/batch_messages.h"
#include "upload/idempotency_key.h"
#include "upload/send_record.h"

namespace lodestow {
namespace {

constexpr std::string_view upload_path = "/api/v2/scm/upload/";
// How long the loop waits for the network before it looks at Ctrl-C and the
// retry timers again.
constexpr std::chrono::milliseconds longest_wait{100};

std::pair<std::size_t, std::size_t> file_order(const BatchPart& part) { return {part.batch, part.first_row()}; }

}  // namespace

BatchLoop::BatchLoop(const PostingRun& run, const PendingPlan& plan, std::vector<BatchPart> repeats,
                     std::size_t batch_total, std::size_t item_total, RefusedRows* refused)
    : run_(run),
      refused_(refused),
      batch_total_(batch_total),
      // --parallel auto: up to the most it may find.
      parallel_(run.parallel == 0 ? ThrottlePolicy::most_found : run.parallel),
      throttle_(parallel_, run.throttle_timeout, ThrottlePolicy::random_jitter(),
                run.parallel == 0 ? ThrottlePolicy::Allowance::found : ThrottlePolicy::Allowance::fixed),
      counted_(is_extended_id(run.key) ? "codes_affected" : "total_updates"),
      // The label keeps "batches" for one batch too, as it always read.
      progress_(fmt::format("Posting {} batches", batch_total), batch_total, item_total),
      former_(run, plan),
      slots_(parallel_),
      transport_(parallel_, run.connections, run.server.request_settings()),
      upload_url_(run.server.server_url() + std::string(upload_path)) {
  // Sends an earlier run left unsettled go first, as they were recorded.
  for (BatchPart& part : repeats) {
    part.batch = formed_;
    unsettled_[formed_++].rows = part.rows.size();
    parts_.push_back(std::move(part));
  }
  repeats_ = formed_;
}

void BatchLoop::run() {
  for (;;) {
    if (interrupt_requested()) interrupted();
    launch(Clock::now());
    if (transport_.active() == 0 && occupied() == 0 && (stop_ || (formed_ == batch_total_ && parts_.empty()))) {
      break;
    }
    if (parallel_ > 1) progress_.set_in_flight(transport_.active());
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

std::size_t BatchLoop::occupied() const {
  auto has_batch = [](const Slot& s) { return s.batch.has_value(); };
  return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), has_batch));
}

// Batches on the wire, and those answered but not yet recorded: the service
// may have taken them all while the log lacks them, so together they stay
// within the allowance.
std::size_t BatchLoop::sending() const {
  auto is_sending = [](const Slot& s) { return s.batch.has_value() && s.batch->sending; };
  return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), is_sending));
}

void BatchLoop::launch(Clock::time_point now) {
  follow_throttle(now);
  // Found from round trips, the number changes silently but for --verbose.
  if (run_.parallel == 0 && throttle_.allowance() != allowance_told_) {
    allowance_told_ = throttle_.allowance();
    run_.vlog(fmt::format("up to {} in flight", counted(allowance_told_, "batch", "batches")));
  }
  // Each start may move the next one later (a paced run).
  while (!stop_ && now >= throttle_.next_start() && sending() < throttle_.allowance()) {
    auto free = std::find_if(slots_.begin(), slots_.end(), [](const Slot& s) { return !s.batch; });
    if (Slot* waiting = next_due(now)) {
      send(*waiting, now);
    } else if (free != slots_.end() && (!parts_.empty() || formed_ < batch_total_)) {
      // No new batch while a repeated send is unsettled: a row of it sent
      // anew could reach the service first.
      if (parts_.empty() && (repeating() || !form())) return;
      if (!take_next_part(*free)) continue;
      send(*free, now);
    } else {
      return;
    }
  }
}

// The throttle's decisions that are due, told as they are made; and the end
// of a run the service has held back for longer than --throttle-timeout.
void BatchLoop::follow_throttle(Clock::time_point now) {
  for (const std::string& line : throttle_.tick(now, transport_.active())) show_retry_notice(line);
  if (stop_ || !throttle_.gave_up(now)) return;
  stop(RunExit(exit_status::service,
               fmt::format("The service asked for fewer requests for {} and took no batch; {} of this run "
                           "{} recorded in the progress log {}.",
                           duration_text(run_.throttle_timeout), counted(batches_done_, "batch", "batches"),
                           batches_done_ == 1 ? "is" : "are", run_.log.path())));
}

// The first batch in file order waiting to be sent again, once its wait is over.
BatchLoop::Slot* BatchLoop::next_due(Clock::time_point now) {
  Slot* found = nullptr;
  for (Slot& slot : slots_) {
    if (!slot.batch || slot.batch->sending || slot.batch->due > now) continue;
    if (found == nullptr || file_order(slot.batch->part) < file_order(found->batch->part)) found = &slot;
  }
  return found;
}

// Reads the next batch into the parts to send (the batch, or its parts when
// its body is too large); false when the file changed (the loop then stops).
bool BatchLoop::form() {
  BatchPart batch;
  try {
    batch = former_.next(formed_);
  } catch (const RunExit& exit) {
    stop(exit);
    return false;
  }
  unsettled_[formed_++].rows = batch.rows.size();
  for (BatchPart& part : within_body_limit(std::move(batch))) parts_.push_back(std::move(part));
  return true;
}

// Moves the first part waiting into slot; false when it was not sent but
// settled at once (a single row too large to send).
bool BatchLoop::take_next_part(Slot& slot) {
  BatchPart part = std::move(parts_.front());
  parts_.pop_front();
  const bool fits = part.body.size() <= max_body_bytes;
  if (fits && part.idempotency_key.empty()) {
    try {
      if (run_.sends != nullptr) {
        run_.sends->record(part);
      } else {
        part.idempotency_key = new_idempotency_key();
      }
    } catch (const RunExit& exit) {
      stop(exit);
      return false;
    }
  }
  slot.batch.emplace();
  slot.batch->part = std::move(part);
  if (fits) return true;
  too_large_to_send(slot);
  return false;
}

void BatchLoop::send(Slot& slot, Clock::time_point now) {
  Batch& batch = *slot.batch;
  if (!batch.sent_once) run_.vlog(fmt::format("posting {}", part_name(batch.part)));
  batch.sent_once = true;
  ++run_.outcome.requests;
  transport_.start(static_cast<std::size_t>(&slot - slots_.data()), upload_url_,
                   run_.server.upload_headers(batch.part.idempotency_key), batch.part.body);
  batch.sending = true;
  batch.sent_at = now;
  throttle_.started(now, sending());
}

// The same decisions, in the same order, as a blocking upload with its
// retries: retry_policy.h decides, failure_messages.h words it.
void BatchLoop::on_finished(std::size_t index, const HttpResult& result) {
  Slot& slot = slots_[index];
  Batch& batch = *slot.batch;
  batch.sending = false;
  if (result.outcome == TransportOutcome::interrupted) {  // Ctrl-C, seen at the top of the loop
    slot.batch.reset();
    return;
  }
  if (asks_for_fewer_requests(result)) {
    on_refused(slot, result);
    return;
  }
  const SecretRedactor& secrets = run_.server.secrets();
  const Clock::time_point now = Clock::now();
  if (batch.retries == 0) batch.first_failure = now;
  switch (next_step(result, batch.retries, now - batch.first_failure, run_.retry_for)) {
    case NextStep::use_answer: {
      JudgedAnswer judged = judge_answer(result.status, result.body);
      if (judged.verdict == AnswerVerdict::success) {
        on_taken(slot, judged.object, result.replayed, now);
        slot.batch.reset();
      } else if (result.status == 413 || (refused_ != nullptr && (result.status == 400 || result.status == 422))) {
        split_or_refuse(slot, result);
      } else {
        failed(slot, result, upload_failure(result, judged.verdict, secrets, batch.retries));
      }
      return;
    }
    case NextStep::give_up:
      failed(slot, result, transport_failure("Upload", result, secrets, batch.retries));
      return;
    case NextStep::retry:
      break;
  }
  const int retry = ++batch.retries;
  const long wait = seconds_before_retry(result, retry);
  batch.due = now + std::chrono::seconds(wait);
  ++run_.outcome.retries;
  show_retry_notice(retry_notice(fmt::format("Upload of batch {} (rows {}-{})", batch.part.batch + 1,
                                             batch.part.first_row(), batch.part.last_row()),
                                 result, wait, retry, secrets, run_.retry_for));
  if (stop_) slot.batch.reset();
}

// The service asks for fewer requests: the batch is sent again with the same
// key after its wait, however often.
void BatchLoop::on_refused(Slot& slot, const HttpResult& result) {
  Batch& batch = *slot.batch;
  const Clock::time_point now = Clock::now();
  const auto wait =
      throttle_.throttled(result.status, result.retry_after_seconds, batch.refusals++, batch.sent_at, now);
  batch.due = now + wait;
  ++run_.outcome.throttled;
  // With several in flight, a throttled service answers many requests at
  // once: the lines about the allowance speak for all of them.
  // A wait the throttle timeout ends first is not announced: the run gives
  // up before then.
  if (parallel_ == 1 && !throttle_.gave_up(batch.due)) {
    show_retry_notice(fmt::format("Upload of batch {} (rows {}-{}): HTTP {}; retrying in {}.", batch.part.batch + 1,
                             batch.part.first_row(), batch.part.last_row(), result.status, wait_text(wait)));
  }
  if (stop_) slot.batch.reset();
}

// The first failure ends the run once the batches on the wire are
// answered; any later one is shown as it happens.
void BatchLoop::failed(Slot& slot, const HttpResult& result, const std::string& message) {
  const BatchPart& part = slot.batch->part;
  FailedBatch span{part.batch + 1, part.first_row(), part.last_row(), std::nullopt};
  span.http_status = received_status(result);
  const bool rows_refused =
      result.outcome == TransportOutcome::answered && (result.status == 400 || result.status == 422);
  // Refused, the send was not applied; any other failure may have been.
  if (rows_refused) settle(part, SendRecord::Settled::refused);
  std::string line = name_failed_batch(message, span);
  if (retries_held_back(slot.batch->retries)) {
    line = with_retries_told(std::move(line), slot.batch->retries, Clock::now() - slot.batch->first_failure);
  }
  if (rows_refused) line = with_place_in_file(std::move(line), part, result.body, run_.csv_name);
  slot.batch.reset();
  if (stop_) {
    print_error(line);
  } else {
    run_.outcome.failed_batch = span;
    const bool credential_refused =
        result.outcome == TransportOutcome::answered && (result.status == 401 || result.status == 403);
    std::string hint = rows_refused && refused_ == nullptr ? std::string(keep_going_hint) : std::string();
    if (credential_refused) hint = run_.server.refused_credential_hint();
    stop(RunExit(exit_status::service, std::move(line), std::move(hint)));
  }
}

void BatchLoop::on_taken(const Slot& slot, const nlohmann::json& answer, bool replayed, Clock::time_point now) {
  const Batch& batch = *slot.batch;
  const BatchPart& part = batch.part;
  row_count_ += part.rows.size();
  run_.vlog(fmt::format("{} posted", part_name(part)));
  // The service's numbers are outside input: a sum that would overflow stays at the maximum.
  if (__builtin_add_overflow(item_count_, counted_member(answer, counted_), &item_count_)) item_count_ = INT64_MAX;
  run_.vlog(fmt::format("items updated {}", item_count_));
  run_.outcome.rows_uploaded = row_count_;
  run_.outcome.codes_affected = item_count_;
  run_.log.record_batch(part.keys(), run_.vlog, part.digests(), run_.sends != nullptr);
  settle(part, SendRecord::Settled::taken);
  if (run_.sends != nullptr) run_.sends->clear_when_idle(false);
  Unsettled& batch_state = unsettled_.at(part.batch);
  batch_state.any_taken = true;
  batch_state.all_taken_replayed = batch_state.all_taken_replayed && replayed;
  settled(part.batch, part.rows.size(), 0);
  // The answered request has left the wire already.
  const bool all_in_use = transport_.active() + 1 >= throttle_.allowance();
  if (auto notice = throttle_.taken(batch.sent_at, now, all_in_use)) show_retry_notice(*notice);
}

// Rows of a batch settled: taken, or refused. A batch counts as posted, in
// the summary as on the console, once all its rows are settled, however
// many requests its halves took.
void BatchLoop::settled(std::size_t batch, std::size_t rows_taken, std::size_t rows_refused) {
  auto unsettled = unsettled_.find(batch);
  unsettled->second.rows -= rows_taken + rows_refused;
  const bool batch_done = unsettled->second.rows == 0;
  if (batch_done) {
    run_.outcome.batches_posted = ++batches_done_;
    // A batch the service had applied before: every part it took was
    // answered from its store.
    if (unsettled->second.any_taken && unsettled->second.all_taken_replayed) ++run_.outcome.batches_repeated;
    unsettled_.erase(unsettled);
  }
  if (parallel_ > 1) progress_.set_in_flight(transport_.active());
  progress_.step(rows_taken, rows_refused, batch_done);
}

// A part refused whole: its halves go first among the parts to send; a
// single row is a refused row, or the run's failure without --keep-going.
void BatchLoop::split_or_refuse(Slot& slot, const HttpResult& result) {
  BatchPart& part = slot.batch->part;
  if (part.rows.size() > 1) {
    run_.vlog(fmt::format("{} refused (HTTP {}): split in halves", part_name(part), result.status));
    auto [first, second] = split_in_halves(part);
    settle(part, SendRecord::Settled::refused);
    slot.batch.reset();
    if (stop_) return;  // the run ends: no new requests
    parts_.push_front(std::move(second));
    parts_.push_front(std::move(first));
    return;
  }
  if (refused_ == nullptr) {
    failed(slot, result, upload_failure(result, AnswerVerdict::refused, run_.server.secrets()));
    return;
  }
  refuse_row(slot, describe_result(result, run_.server.secrets()));
}

// A single row whose body alone would be larger than any request may be.
void BatchLoop::too_large_to_send(Slot& slot) {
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

void BatchLoop::refuse_row(Slot& slot, std::string answer) {
  const BatchPart part = std::move(slot.batch->part);
  slot.batch.reset();
  settle(part, SendRecord::Settled::refused);
  const PartRow& row = part.rows.front();
  const bool within_limit = refused_->add({row.row, row.line, row.record, std::move(answer)});
  settled(part.batch, 0, 1);
  if (!within_limit && !stop_) stop(refused_->limit_passed());
}

void BatchLoop::settle(const BatchPart& part, SendRecord::Settled how) {
  if (run_.sends != nullptr && !part.idempotency_key.empty()) run_.sends->settle(part.idempotency_key, how);
}

bool BatchLoop::repeating() const { return !unsettled_.empty() && unsettled_.begin()->first < repeats_; }

// Stops new batches; batches only waiting to be sent again are dropped.
void BatchLoop::stop(RunExit exit) {
  stop_ = std::move(exit);
  parts_.clear();
  for (Slot& slot : slots_) {
    if (slot.batch && !slot.batch->sending) slot.batch.reset();
  }
}

void BatchLoop::interrupted() {
  transport_.abort_all();
  progress_.close();
  throw RunExit(exit_status::interrupted,
                fmt::format("Interrupted: {} of this run {} recorded in the progress log {}. "
                            "The next run with --resume, or answering r, resumes from there.",
                            counted(batches_done_, "batch", "batches"), batches_done_ == 1 ? "is" : "are",
                            run_.log.path()));
}

std::chrono::milliseconds BatchLoop::wait_time(Clock::time_point now) const {
  // Nothing can start while every place is taken: the next answer wakes the loop.
  Clock::time_point until = now + longest_wait;
  if (!stop_) {
    if (auto event = throttle_.next_event()) until = std::min(until, *event);
    const Clock::time_point hold = throttle_.next_start();
    if (sending() < throttle_.allowance()) {
      for (const Slot& slot : slots_) {
        if (slot.batch && !slot.batch->sending) until = std::min(until, std::max(slot.batch->due, hold));
      }
      if (hold > now && (formed_ < batch_total_ || !parts_.empty())) until = std::min(until, hold);
    }
  }
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
  return std::max(wait, std::chrono::milliseconds(0));
}

}  // namespace lodestow
