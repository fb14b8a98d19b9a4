/*
 * Pins down, byte for byte, what append_results_row writes to the log. The function takes no path,
 * so each test first makes a temporary folder its working directory and then reads the file back
 * from that folder. Results come back two ways: the return value and the write_failed flag.
 */
#include "driver/results_log.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace tarvolisk {
namespace {

using testing::read_text;
using testing::ScopedWorkingDir;
using testing::TempDir;

const std::string kHeader =
    "| #1 Filesize     | #2 Filehash  | #3 Tarvolisk 'QV' c.size/decompressionrate | #4 LZSSE2 "
    "c.size/decompressionrate | #5 Filename ";

std::string eol() {
#if defined(_WIN32)
  return "\r\n";  // the log is a text file
#else
  return "\n";
#endif
}

TEST(ResultsLog, NewFileGetsHeaderAndRowSecondRunAppendsRowOnly) {
  TempDir dir;
  ScopedWorkingDir cwd(dir.path());
  // Starts as true so that the check after the call shows that a successful append clears the
  // flag.
  bool write_failed = true;
  ResultsRow row{1234567, 0x811c9dc5u, 456789, 1234, 500000, 2345, "TEKA.TXT"};
  ASSERT_TRUE(append_results_row(row, write_failed));
  EXPECT_FALSE(write_failed);
  const std::string first =
      "| 000,001,234,567 | 0x811c,9dc5  | 0,000,456,789 / 001,234MB/s                | 0,000,500,000 / "
      "002,345MB/s        | TEKA.TXT ";
  EXPECT_EQ(read_text(dir / kResultsLogName), kHeader + eol() + first + eol());

  // The size column holds twelve digits and keeps the lowest ones: 1,000,000,000,000 has thirteen,
  // so it appears as 000,000,000,000. Zero values are padded to the full column width as well.
  ResultsRow second{1000000000000ull, 0, 0, 0, 7, 0, "sub/dir/x.bin"};
  ASSERT_TRUE(append_results_row(second, write_failed));
  const std::string row2 =
      "| 000,000,000,000 | 0x0000,0000  | 0,000,000,000 / 000,000MB/s                | 0,000,000,007 / "
      "000,000MB/s        | sub/dir/x.bin ";
  EXPECT_EQ(read_text(dir / kResultsLogName), kHeader + eol() + first + eol() + row2 + eol());
}

TEST(ResultsLog, EmptyExistingFileGetsHeaderOtherContentIsKept) {
  TempDir dir;
  ScopedWorkingDir cwd(dir.path());
  // The header depends on the file having no content, not on its being absent.
  testing::write_file(dir / kResultsLogName, std::string());
  bool write_failed = false;
  ASSERT_TRUE(append_results_row(ResultsRow{1, 2, 3, 4, 5, 6, "a"}, write_failed));
  EXPECT_EQ(read_text(dir / kResultsLogName).rfind(kHeader, 0), 0u);

  // Existing text gets neither a header nor a line break, so the new row starts directly after its
  // last character.
  testing::write_file(dir / kResultsLogName, std::string("earlier text without newline"));
  ASSERT_TRUE(append_results_row(ResultsRow{1, 2, 3, 4, 5, 6, "a"}, write_failed));
  const std::string log = read_text(dir / kResultsLogName);
  EXPECT_EQ(log.rfind("earlier text without newline| 000,000,000,001 ", 0), 0u) << log;
}

TEST(ResultsLog, UnopenableLogIsReported) {
  TempDir dir;
  ScopedWorkingDir cwd(dir.path());
  std::filesystem::create_directory(dir / kResultsLogName);  // a folder in its place
  bool write_failed = false;
  EXPECT_FALSE(append_results_row(ResultsRow{}, write_failed));
}

}  // namespace
}  // namespace tarvolisk
