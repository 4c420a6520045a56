#pragma once
// The posting phase: reads the checked rows again, leaves out those the
// progress log lists, posts the rest in batches of chunk_size rows in file
// order, records each batch in the log as soon as the service has taken it,
// and prints the summary.
//
// Rows are not held in memory: a first pass counts the rows still to post
// (the totals line needs them before the first request), and a second pass
// reads and serializes a batch when there is room for it in flight.
//
// Up to `parallel` batches are in flight at once, driven by one event loop in
// this thread (posting.cpp): the transport below it only moves bytes, and
// the log is written from the loop as each answer arrives, so nothing needs
// a lock. Answers may come in any order; the log's order is theirs. At any
// moment the batches the service took that the log lacks are at most those
// in flight, and since every batch but the last holds exactly chunk_size
// rows (with --keep-going: since batches are blocks of the file, see
// pending_rows.h), a resumed run forms those batches again with the same
// rows, bytes and keys. With parallel 1 the run is exactly the one-at-a-time
// upload.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "service/connection_share.h"
#include "service/server_client.h"
#include "csv/csv_reader.h"
#include "csv/file_identity.h"
#include "progress_log/posted_keys.h"
#include "progress_log/progress_log.h"
#include "csv/row.h"
#include "upload/run_outcome.h"
#include "base/verbose_log.h"

namespace lodestow {

class SendRecord;

// A --keep-going run: rows the service refuses are listed in the rejects
// file (and the report) instead of ending the run.
struct KeepGoing {
  std::string rejects;
  std::size_t max_rejects = 100;
  std::optional<std::string> report;
  int input_fd = -1;  // the csv file, read again for the rejects file
};

struct PostingRun {
  CsvReader& reader;
  const Header& header;
  const std::string& key;
  std::size_t chunk_size;
  CvServer& server;
  const ConnectionShare& connections;  // the run's kept-alive connections, the login's among them
  ProgressLog& log;
  const PostedKeys& posted_keys;
  const VerboseLog& vlog;
  const FileIdentity& checked_file;  // confirmed before posting and before every batch
  std::size_t checked_rows;          // the data rows the check counted
  RunOutcome& outcome;
  std::size_t parallel = 1;  // batches in flight at once, 1 to 64; 0: from 1 up to 64, found from the service
  // Given up when the service takes no batch for this long while asking for fewer requests.
  std::chrono::seconds throttle_timeout{600};
  const KeepGoing* keep_going = nullptr;
  std::string_view csv_name = {};  // the path as given, for the place of a refused row
  // --retry-for: how long after a request's first failure its retries go on; zero for the default count.
  std::chrono::seconds retry_for{0};
  // Where each send is recorded before it leaves (send_record.h); none: its
  // key is new and nothing is recorded.
  SendRecord* sends = nullptr;
};

void post_batches(const PostingRun& run);

}  // namespace lodestow
