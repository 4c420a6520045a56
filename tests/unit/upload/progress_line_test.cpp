#include <gtest/gtest.h>

#include <string>

#include "upload/progress_bar.h"

namespace lodestow {
namespace {

// The live line never reaches the terminal's last column (a wrapped line is
// left behind by every redraw): the bar gives way first, then everything
// but the counts.
TEST(ProgressLine, FitsTheTerminalWidth) {
  ProgressFigures figures{"Posting 20 batches", 5, 20, 10.0, std::nullopt};
  const std::string unbounded = progress_line(figures, std::nullopt);
  EXPECT_EQ(unbounded, "Posting 20 batches:  25%|" + std::string(7, '#') + std::string(23, ' ') +
                           "| 5/20 [00:10<00:30, 0.50 batch/s]");
  EXPECT_EQ(progress_line(figures, 200), unbounded);
  EXPECT_EQ(progress_line(figures, unbounded.size() + 1), unbounded);

  struct Case {
    std::size_t columns;
    std::string expected;
  };
  const Case cases[] = {
      {80, "Posting 20 batches:  25%|" + std::string(5, '#') + std::string(15, ' ') +
               "| 5/20 [00:10<00:30, 0.50 batch/s]"},
      {60, "5/20"},
      {5, "5/20"},
      {3, "5/"},
      {0, "5"},
  };
  for (const Case& c : cases) {
    const std::string line = progress_line(figures, c.columns);
    EXPECT_EQ(line, c.expected) << c.columns;
    if (c.columns > 1) {
      EXPECT_LT(line.size(), c.columns) << c.columns;
    }
  }
  // The narrowest bar that is still shown.
  const std::size_t fixed = unbounded.size() - 30;
  EXPECT_EQ(progress_line(figures, fixed + 6).size(), fixed + 5);
  EXPECT_EQ(progress_line(figures, fixed + 5), "5/20");

  figures.in_flight = 3;
  const std::string with_flight = progress_line(figures, 100);
  EXPECT_LT(with_flight.size(), 100u);
  EXPECT_NE(with_flight.find(", 3 in flight]"), std::string::npos) << with_flight;

  // Refused rows (--keep-going) stand beside the rate once there are any.
  figures.refused = 6;
  const std::string with_refused = progress_line(figures, std::nullopt);
  EXPECT_TRUE(with_refused.ends_with("| 5/20 [00:10<00:30, 0.50 batch/s, 6 refused, 3 in flight]")) << with_refused;
}

}  // namespace
}  // namespace lodestow
