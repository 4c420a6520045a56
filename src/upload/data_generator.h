#pragma once
// One upload run. process() performs its phases strictly in order:
// validation, login, progress log, posting with the summary. A phase that
// must end the program raises RunExit; main turns it into the exit status.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "service/server_client.h"
#include "csv/csv_reader.h"
#include "csv/file_identity.h"
#include "csv/input_file.h"
#include "progress_log/posted_keys.h"
#include "progress_log/progress_log.h"
#include "csv/row.h"
#include "upload/run_outcome.h"
#include "upload/send_record.h"
#include "base/verbose_log.h"

namespace lodestow {

// The answer to the resume question: asked of the operator, or given in
// advance on the command line for runs without one.
enum class ResumeAnswer { ask, resume, restart };

// The run's settings beyond the command's original nine, at their defaults
// when the options for them are not given.
struct RunOptions {
  bool dry_run = false;
  std::optional<std::string> cacert;
  std::optional<std::string> report;
  std::size_t parallel = 1;  // batches in flight at once; 0: found from the service (auto)
  std::chrono::seconds throttle_timeout{600};  // --throttle-timeout
  std::chrono::seconds retry_for{0};          // --retry-for; zero: the default count of retries
  std::string credential_source;              // named when the service refuses the credential
  ResumeAnswer resume_answer = ResumeAnswer::ask;
  bool keep_going = false;             // refused rows are listed, not the run's end
  std::optional<std::string> rejects;  // the rejects file, with keep_going
  std::size_t max_rejects = 100;
  RunOutcome* outcome = nullptr;  // where the run's numbers go as the phases produce them
};

class DataGenerator {
 public:
  DataGenerator(InputFile csv, const std::optional<std::string>& logfile, const std::string& server,
                std::optional<std::string> password, std::optional<std::string> user,
                std::optional<std::string> token, std::string key, std::vector<std::string> mandatory,
                bool verbose, RunOptions options = {});

  void process();

  void vlog(std::string_view msg) const { vlog_(msg); }

  void _login_or_uat(const std::optional<std::string>& token, const std::optional<std::string>& user,
                     const std::optional<std::string>& password);

 private:
  void _validate();
  void _open_log();
  void _prepare_log();
  void _count_recorded_sends();
  void _set_damaged_digests_aside();
  void _ask_about_log();
  void _post_batches();

  InputFile file;
  std::string key;
  std::vector<std::string> mandatory;
  std::optional<CsvReader> reader;
  std::optional<Header> header;
  std::string logfile;
  std::size_t chunk_size;
  std::optional<std::string> token;
  std::optional<std::string> user;
  std::optional<std::string> password;
  VerboseLog vlog_;
  ConnectionShare connections_;  // before the client, so it outlives every transport on it
  CvServer server;
  bool dry_run;
  std::optional<std::string> report_path;
  std::size_t parallel;  // batches in flight at once; 0: found from the service (auto)
  std::chrono::seconds throttle_timeout_;
  ResumeAnswer resume_answer_;
  bool keep_going_;
  std::optional<std::string> rejects_path_;
  std::size_t max_rejects_;
  std::size_t row_total = 0;
  std::optional<FileIdentity> checked_identity;
  ProgressLog log_data;
  ProgressLog::Loaded loaded_log = ProgressLog::Loaded::absent;
  PostedKeys posted_keys;
  SendRecord sends_{log_data};
  SendRecord::Loaded loaded_sends_ = SendRecord::Loaded::absent;
  RunOutcome own_outcome_;
  RunOutcome* outcome_;
};

}  // namespace lodestow
