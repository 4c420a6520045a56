// The input must be a regular file: it is read twice (checked, then posted),
// which a pipe or a device cannot give, and opening a FIFO must not wait for
// a writer that never comes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "e2e/e2e_util.h"
#include "support/sandbox.h"

namespace lodestow::testing {
namespace {

TEST(InputKinds, APipeOrDeviceAsCsvIsAUsageErrorAtOnce) {
  TempDir dir;
  const std::string fifo = dir.file("data.csv");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/null")}) {
    for (bool json : {false, true}) {
      std::vector<std::string> args = {"--csv", path, "--dry-run"};
      if (json) args.push_back("--json");
      ProcessRequest request = lodestow_request(args, "", false);
      request.timeout_seconds = 20;  // today's fault: waits forever for a writer
      ProcessResult r = run_process(request);
      EXPECT_EQ(r.status, 2) << path << r.out << r.err;
      EXPECT_EQ(r.err, "Usage error: --csv " + path +
                           " is not a regular file; a pipe or device cannot be read twice (checked, then posted).\n")
          << path;
      if (json) {
        EXPECT_NE(r.out.find("\"status\":\"usage\""), std::string::npos) << r.out;
      } else {
        EXPECT_EQ(r.out, "");
      }
    }
  }
}

}  // namespace
}  // namespace lodestow::testing
