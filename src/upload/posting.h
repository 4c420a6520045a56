#pragma once
// The posting phase: reads the checked rows again, leaves out those the
// progress log lists, posts the rest in batches of chunk_size rows in file
// order, records each batch in the log as soon as the service has taken it,
// and prints the summary.
//
// Rows are not held in memory: a first pass counts the rows still to post
// (the totals line needs them before the first request), and a second pass
// reads and serializes one batch at a time.
#include <cstddef>
#include <string>

#include "service/server_client.h"
#include "upload/csv_reader.h"
#include "upload/file_identity.h"
#include "upload/key_set.h"
#include "upload/progress_log.h"
#include "upload/row.h"
#include "upload/run_outcome.h"
#include "upload/verbose_log.h"

namespace lodestow {

struct PostingRun {
  CsvReader& reader;
  const Header& header;
  const std::string& key;
  std::size_t chunk_size;
  CvServer& server;
  ProgressLog& log;
  const KeySet& posted_keys;
  const VerboseLog& vlog;
  const FileIdentity& checked_file;  // confirmed before posting and before every batch
  std::size_t checked_rows;          // the data rows the check counted
  RunOutcome& outcome;
};

void post_batches(const PostingRun& run);

}  // namespace lodestow
