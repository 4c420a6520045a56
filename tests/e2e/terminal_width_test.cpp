// The live progress line on a terminal fits its width: a line that wraps is
// left behind by every redraw. The width is read at the start and again
// when the terminal is resized.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/e2e_util.h"
#include "e2e/pseudo_terminal.h"
#include "support/sandbox.h"

namespace lodestow::testing {
namespace {

// Every drawing of the live line: what follows a carriage return, up to the
// next one or a line feed, without escape codes.
std::vector<std::string> drawings(const std::string& screen) {
  static const std::regex escape("\x1b\\[[0-9;]*[A-Za-z]");
  static const std::regex counts_alone(R"(\d+/\d+)");
  std::vector<std::string> found;
  for (auto at = screen.find('\r'); at != std::string::npos; at = screen.find('\r', at + 1)) {
    const auto end = screen.find_first_of("\r\n", at + 1);
    std::string piece = std::regex_replace(screen.substr(at + 1, end - at - 1), escape, "");
    if (piece.find("batch/s") != std::string::npos || std::regex_match(piece, counts_alone)) found.push_back(piece);
  }
  return found;
}

TEST(TerminalWidth, TheProgressLineFitsTheTerminalAndFollowsAResize) {
  struct Case {
    unsigned short columns;
    unsigned short resized_to;  // after the first batch, when not 0
    std::string last_drawing;   // a regex
  };
  for (const Case& c : std::vector<Case>{
           {60, 0, R"(3/3)"},
           {100, 0, R"(Posting 3 batches: 100%\|#+\| 3/3 \[.*batch/s\])"},
           {120, 40, R"(3/3)"},
           {40, 120, R"(Posting 3 batches: 100%\|#{30}\| 3/3 \[.*batch/s\])"},
       }) {
    TempDir dir;
    Sandbox sandbox(dir.path(), {"--fault", "2:delay:1500"});
    const std::string csv = dir.file("data.csv");
    write_file(csv, make_csv(3000));
    PseudoTerminal terminal({lodestow_binary(), "--csv", csv, "--server", sandbox.url(), "--token", sandbox_token},
                            {"TERM=xterm"}, {}, c.columns);
    ASSERT_TRUE(terminal.started());
    const std::string where = std::to_string(c.columns) + " then " + std::to_string(c.resized_to);
    if (c.resized_to != 0) {
      ASSERT_TRUE(terminal.read_until("1/3")) << where << terminal.screen();
      terminal.resize(c.resized_to);
    }
    EXPECT_EQ(terminal.finish(), 0) << where << terminal.screen();
    const auto drawn = drawings(terminal.screen());
    ASSERT_GE(drawn.size(), 3u) << where << terminal.screen();
    const std::size_t narrowest = std::min(c.columns, c.resized_to == 0 ? c.columns : c.resized_to);
    const std::size_t widest = std::max(c.columns, c.resized_to);
    for (const auto& line : drawn) EXPECT_LT(line.size(), widest) << where << ": " << line;
    if (c.resized_to == 0) {
      for (const auto& line : drawn) EXPECT_LT(line.size(), narrowest) << where << ": " << line;
    } else {
      EXPECT_LT(drawn.back().size(), static_cast<std::size_t>(c.resized_to)) << where;
    }
    EXPECT_TRUE(std::regex_match(drawn.back(), std::regex(c.last_drawing))) << where << ": " << drawn.back();
  }
}

}  // namespace
}  // namespace lodestow::testing
