#include "cli/run_files.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <optional>
#include <vector>

#include "base/run_exit.h"
#include "base/same_file.h"
#include "progress_log/progress_log.h"

namespace lodestow {
namespace {

struct RunFile {
  std::string_view role;  // as messages name it
  std::string path;       // as the operator can read it
  // The option to change when this file is one with an earlier one.
  std::string_view advice;
};

// The CSV file is compared as the file open for reading as well, whatever
// its path names by now.
bool is_the_open_csv(const InputFile& csv, const std::string& path) {
  struct stat csv_info {};
  struct stat info {};
  return ::fstat(csv.descriptor(), &csv_info) == 0 && ::stat(path.c_str(), &info) == 0 &&
         csv_info.st_dev == info.st_dev && csv_info.st_ino == info.st_ino;
}

std::vector<RunFile> files_of(const InputFile& csv, const Options& o, const std::string& log_path) {
  constexpr std::string_view log_advice = "give --logfile another path";
  std::vector<RunFile> files = {
      {"csv file", csv.name(), ""},
      {"progress log", log_path, log_advice},
      {"row digests of the progress log", ProgressLog::digest_path_for(log_path), log_advice},
      {"lock file of the progress log", ProgressLog::lock_path_for(log_path), log_advice},
      {"record of sends of the progress log", ProgressLog::sends_path_for(log_path), log_advice},
  };
  if (o.report) files.push_back({"report", *o.report, "give --report a path of its own"});
  if (o.keep_going && o.rejects) files.push_back({"rejects file", *o.rejects, "give --rejects a path of its own"});
  return files;
}

}  // namespace

void refuse_files_that_coincide(const InputFile& csv, const Options& o, const std::string& log_path) {
  const std::vector<RunFile> files = files_of(csv, o, log_path);
  for (std::size_t later = 1; later < files.size(); ++later) {
    for (std::size_t earlier = 0; earlier < later; ++earlier) {
      const RunFile& a = files[earlier];
      const RunFile& b = files[later];
      const bool same = names_same_file(a.path, b.path) || (earlier == 0 && is_the_open_csv(csv, b.path));
      if (!same) continue;
      throw RunExit(exit_status::usage, fmt::format("Usage error: the {} {} is the {} {}; {}.", b.role, b.path,
                                                    a.role, a.path, b.advice));
    }
  }
}

}  // namespace lodestow
