#pragma once
// The event loop of the posting phase: keeps up to the throttle policy's
// allowance of requests on the wire, started no faster than its pace, reads
// the next batch when a place is free (formed by BatchFormer), and handles
// each answer as it arrives. Batches waiting to be sent again go before new
// ones. How many may be in flight, how fast they start, when a refused batch
// is sent again and when the run gives up is the ThrottlePolicy's call; the
// loop schedules, sends and records. While nothing can start, it sleeps
// until the next answer or the next time something is due.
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
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/run_exit.h"
#include "service/multi_transport.h"
#include "upload/batch_former.h"
#include "upload/batch_part.h"
#include "upload/posting.h"
#include "upload/progress_bar.h"
#include "upload/refused_rows.h"
#include "upload/send_record.h"
#include "upload/throttle_policy.h"

namespace lodestow {

class BatchLoop {
 public:
  // plan: the rows to send, as the counting pass found them; it must
  // outlive the loop. repeats: the sends an earlier run left unsettled,
  // sent first as recorded; no batch is formed until they are settled. refused: the register of refused rows, with
  // --keep-going; else null.
  BatchLoop(const PostingRun& run, const PendingPlan& plan, std::vector<BatchPart> repeats, std::size_t batch_total,
            std::size_t item_total, RefusedRows* refused);

  void run();

  std::size_t row_count() const { return row_count_; }
  std::int64_t item_count() const { return item_count_; }

 private:
  using Clock = std::chrono::steady_clock;

  // One request: a batch, or a part of one, from the moment it is read
  // until the service took it, refused it or it failed.
  struct Batch {
    // Declared so that the optional below can tell it is constructible
    // before the enclosing class is complete (clang asks that early).
    Batch() {}
    BatchPart part;
    int retries = 0;            // of a failed request (502, 504, not connected)
    Clock::time_point first_failure;  // of the request, while it is retried
    int refusals = 0;           // by a service asking for fewer requests: never used up
    bool sent_once = false;
    bool sending = false;       // a request is on the wire; else waiting to be sent again
    Clock::time_point due;      // when it may be sent again
    Clock::time_point sent_at;
  };

  // A place for one request in flight.
  struct Slot {
    std::optional<Batch> batch;
  };

  std::size_t occupied() const;
  std::size_t sending() const;
  void launch(Clock::time_point now);
  Slot* next_due(Clock::time_point now);
  bool form();
  bool take_next_part(Slot& slot);
  void send(Slot& slot, Clock::time_point now);
  void on_finished(std::size_t index, const HttpResult& result);
  void on_refused(Slot& slot, const HttpResult& result);
  void follow_throttle(Clock::time_point now);
  void failed(Slot& slot, const HttpResult& result, const std::string& message);
  void on_taken(const Slot& slot, const nlohmann::json& answer, bool replayed, Clock::time_point now);
  void settled(std::size_t batch, std::size_t rows_taken, std::size_t rows_refused);
  void split_or_refuse(Slot& slot, const HttpResult& result);
  void too_large_to_send(Slot& slot);
  void refuse_row(Slot& slot, std::string answer);
  void settle(const BatchPart& part, SendRecord::Settled how);
  bool repeating() const;
  void stop(RunExit exit);
  [[noreturn]] void interrupted();
  std::chrono::milliseconds wait_time(Clock::time_point now) const;

  const PostingRun& run_;
  RefusedRows* refused_;  // with --keep-going
  const std::size_t batch_total_;
  const std::size_t parallel_;
  ThrottlePolicy throttle_;
  const std::string counted_;
  ProgressBar progress_;
  BatchFormer former_;
  std::vector<Slot> slots_;
  std::deque<BatchPart> parts_;  // formed or split, waiting for a place, in the order they are sent
  // A batch formed and not yet settled: rows left, and how its parts the
  // service took were answered.
  struct Unsettled {
    std::size_t rows = 0;
    bool any_taken = false;
    bool all_taken_replayed = true;
  };
  std::map<std::size_t, Unsettled> unsettled_;  // by batch number
  MultiTransport transport_;
  const std::string upload_url_;
  std::size_t formed_ = 0;
  std::size_t repeats_ = 0;  // the first batches: sends repeated as recorded
  std::size_t batches_done_ = 0;  // every row taken or refused, as the progress counts them
  std::size_t row_count_ = 0;
  std::int64_t item_count_ = 0;
  std::optional<RunExit> stop_;
  std::size_t allowance_told_ = 0;  // with --parallel auto and --verbose
};

}  // namespace lodestow
