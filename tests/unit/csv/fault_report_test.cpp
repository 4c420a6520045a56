#include "csv/fault_report.h"

#include <gtest/gtest.h>

#include <string>

#include "support/sandbox.h"

namespace lodestow {
namespace {

// A spreadsheet runs a cell that begins with =, +, - or @ (and some take a
// leading tab or CR the same way): every such cell of the report is written
// as text, with a leading '. Values that merely hold those characters stay
// as they are.
TEST(FaultReport, CellsThatASpreadsheetWouldRunAsAFormulaGetALeadingQuote) {
  struct Case {
    std::string column;
    std::string value;
    std::string written;  // the line after the header
  };
  const Case cases[] = {
      {"extended_id", "=HYPERLINK(\"http://x\")", "3,4,extended_id,key_short,\"'=HYPERLINK(\"\"http://x\"\")\",d\n"},
      {"extended_id", "+1", "3,4,extended_id,key_short,'+1,d\n"},
      {"extended_id", "-1", "3,4,extended_id,key_short,'-1,d\n"},
      {"extended_id", "@SUM(A1)", "3,4,extended_id,key_short,'@SUM(A1),d\n"},
      {"extended_id", "\tK1", "3,4,extended_id,key_short,'\tK1,d\n"},
      {"extended_id", "\rK1", "3,4,extended_id,key_short,\"'\rK1\",d\n"},
      {"=lot", "", "3,4,'=lot,key_short,,d\n"},
      {"extended_id", "K1=2-3+4@5", "3,4,extended_id,key_short,K1=2-3+4@5,d\n"},
      {"extended_id", "'quoted", "3,4,extended_id,key_short,'quoted,d\n"},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const std::string path = dir.file("faults.csv");
    {
      FaultReport report(path);
      report.add({FaultKind::key_short, 3, 4, c.column, c.value, "d"});
      report.commit();
    }
    EXPECT_EQ(testing::read_file(path), "row,line,column,fault,value,detail\n" + c.written) << c.value;
  }
}

}  // namespace
}  // namespace lodestow
