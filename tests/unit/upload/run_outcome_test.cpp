/*
 * Pins the exact wording name_failed_batch gives when it puts one fixed batch's number and row
 * range into different failure lines.
 */
#include "upload/run_outcome.h"

#include <gtest/gtest.h>

namespace lodestow {
namespace {

TEST(FailedBatchLine, NamesTheBatchAndItsRowsInTheServiceClientsLine) {
  // The 400 shows up only where the service line already has it.
  const FailedBatch batch{7, 6001, 7000, 400};
  // The batch goes in right after "Upload failed"; a line without that opening is kept whole
  // behind a new one.
  for (const auto& [service_line, expected] : std::vector<std::pair<std::string, std::string>>{
           {"Upload failed: HTTP 400: {\"detail\":\"bad\"}.",
            "Upload failed for batch 7 (rows 6001-7000): HTTP 400: {\"detail\":\"bad\"}."},
           {"Upload failed after 4 retries: Couldn't connect to server.",
            "Upload failed for batch 7 (rows 6001-7000) after 4 retries: Couldn't connect to server."},
           {"The service's certificate was refused; nothing was sent.",
            "Upload failed for batch 7 (rows 6001-7000): The service's certificate was refused; nothing was sent."},
       }) {
    EXPECT_EQ(name_failed_batch(service_line, batch), expected);
  }
}

}  // namespace
}  // namespace lodestow
