#pragma once
// The record of sends beside the progress log, <log>.sends: what makes each
// send reach the service exactly once.
//
// The rule:
// - A send (a batch, a half after a 413 or a refusal, a part under the body
//   cap) gets a key of its own, drawn at random (idempotency_key.h), and is
//   written here with its rows (key, digest, place in the file) and its body,
//   synced, before its first request leaves.
// - Every repeat of it carries that key and that body: a retry, a throttled
//   repeat, and the repeat by a later run.
// - A send stays unsettled until the progress log holds its rows as taken,
//   or the service refused it (400, 413, 422: nothing applied; its rows are
//   as if it had never been sent, so a row it carried changed stays
//   changed and is sent again, in a half or on its own). Any other
//   end (a kill, a power cut, a 5xx, a time-out, a run that gave up) leaves
//   it unsettled: the service may have applied it.
// - A run sends the unsettled sends it finds first, exactly as recorded,
//   and forms no new batch until they are settled; their rows count as
//   taken with the digests they were sent with, whatever the log says, so
//   a row changed since is sent again after them, as a new send.
//
// Why: a key made from the bytes sent cannot tell a repeat from a new send
// of the same bytes (a value that went back to an earlier one, every row
// after "d" or after an unreadable log), and batches formed again from the
// pending rows are not the requests that were in flight (a row edited in
// between regroups them). Only a recorded send, repeated as it was, is
// applied once; everything else is new and is applied.
//
// Syncs per batch: this record (the send survives a power cut before it
// leaves), the append record and the log (the rows taken survive). The
// batch's digest records are appended without a sync of their own: this
// record holds them until sync_digests() has made them durable, and is
// cleared only then. A settlement mark is not synced either: losing one
// repeats a send with its key, which the service answers from its store.
//
// The file: the mark "lodestow sends 1\n", then records. A send: 'S', its
// length (8 bytes, little-endian), its bytes and their stable hash; a
// settlement: 'T' (taken) or 'R' (refused) and the send's key. A record cut
// short or whose hash does not match ends the file: it was being written
// when the run stopped, and its send never left.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "progress_log/posted_keys.h"
#include "progress_log/progress_log.h"
#include "upload/batch_part.h"

namespace lodestow {

class SendRecord {
 public:
  enum class Loaded { absent, ok, damaged };

  explicit SendRecord(ProgressLog& log) : log_(log) {}

  // Reads the record beside the log; a file that is not one (a wrong mark,
  // cannot be read) is damaged and gives no sends.
  Loaded load();

  // The digests sent for keys of sends settled as taken, onto those the
  // log holds (keys in it only): the digest file may lack them. A refused
  // send lends none: the service holds what the log's digest says.
  void count_settled(PostedKeys& keys) const;
  // A send the log holds whole, as sent, is settled. The rows of the
  // others count as taken, with the digests sent;
  // those the log holds take that digest there too (the log's next save
  // writes it), and their repeat lists them no second time.
  void count_unsettled(PostedKeys& keys);
  bool holds_sends() const { return !sends_.empty(); }

  // The unsettled sends, in the order recorded, each a part with its key,
  // rows and body; their bodies are read here.
  std::vector<BatchPart> unsettled() const;

  // Gives part a new key and records it, synced. Throws RunExit (status 4)
  // when it cannot: the part must not be sent.
  void record(BatchPart& part);
  enum class Settled { taken, refused };
  // The send with this key was taken (and its rows recorded in the log) or
  // refused (nothing applied).
  void settle(const std::string& key, Settled how);

  // Cuts the file back to its mark once nothing is unsettled and the log's
  // digests are durable; only past a size (at_end: at any size).
  void clear_when_idle(bool at_end);

 private:
  struct Send {
    std::string key;
    std::vector<std::pair<std::string, std::uint64_t>> digests;  // key, digest as sent
    std::vector<bool> logged;  // the log holds the row as sent
    std::uint64_t offset = 0;  // of its bytes in the file
    std::uint64_t length = 0;
    bool settled = false;
    bool refused = false;  // settled by a refusal: nothing of it was applied
  };

  void open_for_writing();
  void write_or_fail(std::string_view head, std::string_view body = {}, std::string_view tail = {});

  ProgressLog& log_;
  std::vector<Send> sends_;  // as read
  OpenFile file_;
  std::uint64_t size_ = 0;
  std::uint64_t whole_ = 0;  // the end of the last whole record read
  std::size_t unsettled_ = 0;  // recorded or read, not yet settled
};

}  // namespace lodestow
