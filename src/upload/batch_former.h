#pragma once
// Forms a run's batches from the rows still to send, in file order: up to
// chunk_size rows each, with the request body and the digest of each row as
// sent. With --keep-going a batch is a block of the file (its rows among
// data rows chunk_size k + 1 to chunk_size (k + 1) that the log lacks), so
// that a half cut from it stands for the same range of row numbers in every
// run; without it, a batch is the next chunk_size rows still to send. The
// body and the digests are built in buffers reused batch after batch.
#include <cstddef>

#include "upload/batch_part.h"
#include "upload/pending_plan.h"
#include "upload/pending_rows.h"
#include "upload/posting.h"
#include "upload/request_body.h"
#include "upload/row_digest.h"

namespace lodestow {

class BatchFormer {
 public:
  // plan: the rows to send, as the counting pass found them; it must
  // outlive the former.
  BatchFormer(const PostingRun& run, const PendingPlan& plan);

  // The next batch, numbered batch (among this run's, from 0), as one part.
  // Only called while rows remain: a file that yields none, or rows other
  // than those checked, changed since it was checked (throws RunExit).
  BatchPart next(std::size_t batch);

 private:
  const PostingRun& run_;
  PendingRows rows_;
  RowDigestBatch digests_;  // of the rows of the batch being formed
  RequestBody body_;
};

}  // namespace lodestow
