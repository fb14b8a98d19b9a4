// The program's entry, run as a real process.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace tarvolisk {
namespace {

using testing::run_program;
using testing::split_lines;
using testing::TempDir;

// Indexes follow from the order of the parts: 0 is blank, 1 to 30 are the picture, 31 is blank, 32
// is the title, 33 to 45 are the notes and 46 to 55 the usage. A line added to one part moves the
// later indexes, so the total and the fixed indexes below must change together.
TEST(CommandLine, NoArgumentsPrintsBannerAndUsage) {
  TempDir dir;
  const auto result = run_program(dir.path(), {});
  EXPECT_EQ(result.status, 13);
  const auto lines = split_lines(result.output);
  // A blank line of 161 characters, 30 picture lines, another blank line, the title, 13 notes, 10 usage lines.
  ASSERT_EQ(lines.size(), 1u + 30 + 1 + 1 + 13 + 10) << result.output;
  EXPECT_EQ(lines[0], std::string(161, ' '));
  for (int i = 1; i <= 30; ++i) EXPECT_EQ(lines[static_cast<size_t>(i)].size(), 161u) << i;
  EXPECT_EQ(lines[31], std::string(161, ' '));
  // 46 = 1 + 30 + 1 + 1 + 13 is the first usage line, and 52 is the seventh.
  EXPECT_EQ(lines[46], "Syntax: Tarvolisk infile [outfile hashsize treesize treetype]");
  EXPECT_EQ(lines[52], "Example3: Tarvolisk TEKA.TXT TEKA.TXT.Tarvolisk 24 49000 i");
  EXPECT_EQ(lines.back().rfind("Note3: The 'outfile' name is a dummy", 0), 0u);
  // Nothing is written to the folder.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(CommandLine, MissingInputIsReportedForBothKindsOfName) {
  TempDir dir;
  // A plain name asks for compression and the extension for expansion, so both ways in must report
  // an absent input alike.
  for (const std::string name : {"absent.txt", "absent.txt.Tarvolisk"}) {
    const auto result = run_program(dir.path(), {name});
    EXPECT_EQ(result.status, 13);
    EXPECT_NE(result.output.find("Tarvolisk: Can't open '" + name + "' file.\n"), std::string::npos) << result.output;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(CommandLine, OutOfRangeSettingsAreRejectedBeforeAnyWork) {
  TempDir dir;
  testing::write_file(dir / "in.txt", std::string("hello hello hello"));
  for (const auto& bad : std::vector<std::vector<std::string>>{{"in.txt", "x", "33", "16", "i"},
                                                               {"in.txt", "x", "-1", "16", "i"},
                                                               {"in.txt", "x", "8", "-16", "e"}}) {
    const auto result = run_program(dir.path(), bad);
    EXPECT_EQ(result.status, 13) << result.output;
    EXPECT_NE(result.output.find("Tarvolisk: "), std::string::npos);
    // A run that starts work prints its "Allocating" lines first, so their absence shows that the
    // settings were turned down before a buffer was asked for.
    EXPECT_EQ(result.output.find("Allocating"), std::string::npos) << result.output;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "in.txt.Tarvolisk"));
  EXPECT_FALSE(std::filesystem::exists(dir / "Grimbolton.LOG"));
}

}  // namespace
}  // namespace tarvolisk
