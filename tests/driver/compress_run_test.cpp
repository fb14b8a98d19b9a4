// The compress run end to end, through the real program at small index settings.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/test_support.h"
#include "util/buffer_hash.h"
#include "util/number_format.h"

namespace tarvolisk {
namespace {

using testing::Bytes;
using testing::hash_text;
using testing::read_file;
using testing::read_text;
using testing::run_program;
using testing::split_lines;
using testing::TempDir;
using testing::write_file;

// Text with repeats at short and long distances, so that many token kinds appear.
Bytes sample_input() {
  // The parts add up to 28,500 bytes: 24,000 of text, its first 3,000 again at the end, and 1,500
  // zeros put in at 5,000. The zeros fall behind the repeated part, so both copies stay whole and
  // lie 25,500 bytes apart.
  Bytes text = testing::text_bytes(7, 24000);
  // The repeat is copied out first because a vector's insert must not take its range from the
  // vector itself.
  Bytes block(text.begin(), text.begin() + 3000);
  text.insert(text.end(), block.begin(), block.end());
  Bytes zeros(1500, 0);
  text.insert(text.begin() + 5000, zeros.begin(), zeros.end());
  return text;
}

// Index of the first line at or after `from` that starts with `prefix`, or npos.
size_t find_line(const std::vector<std::string>& lines, const std::string& prefix, size_t from = 0) {
  // With position 0, rfind can match at the start of the line alone, which makes it a starts-with
  // test.
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].rfind(prefix, 0) == 0) return i;
  return std::string::npos;
}

// One folder serves three runs in a row: compress, compress again, expand. Later checks rest on
// what the earlier runs left there, so the order of the steps matters.
TEST(CompressRun, WritesVerifiesComparesAndLogs) {
  TempDir dir;
  const Bytes input = sample_input();
  write_file(dir / "in.txt", input);
  // The second argument does not name the result, which appears as in.txt.Tarvolisk. The 16 comes
  // back below as the pool size in MB.
  const auto result = run_program(dir.path(), {"in.txt", "ignored", "12", "16", "i"});
  ASSERT_EQ(result.status, 0) << result.output;

  const Bytes stream = read_file(dir / "in.txt.Tarvolisk");
  const Bytes lz = read_file(dir / "in.txt.L17.LZSSE2");
  // An empty stream has to stop the test here, since its size is the divisor of the quotient
  // further down.
  ASSERT_FALSE(stream.empty());
  ASSERT_FALSE(lz.empty());
  EXPECT_LT(stream.size(), input.size());

  const auto lines = split_lines(result.output);
  // These are prefixes because the lines go on with timings and other figures that change from run
  // to run. Sizes in MB are rounded down to 0 for an input this small.
  const std::string ordered[] = {
      "Allocating Source-Buffer 0 MB ... ",
      "Allocating Source-Buffer 0 MB (REVERSED) ... ",
      "Allocating Target-Buffer 32 MB ... ",
      "Allocating Verification-Buffer 0 MB ... ",
      "Grimbolton: Memory pool for B-tress is 16 MB.",
      "Compressing " + testing::plain_number(input.size()) + " bytes ...",
      "RAM-to-RAM performance: ",
      "Compressed to " + testing::plain_number(stream.size()) + " bytes.",
      "Source-file-Hash(FNV1A_KestrelwynTRIAD) = 0x" + hash_text(input),
      "Target-file-Hash(FNV1A_KestrelwynTRIAD) = 0x" + hash_text(stream),
      "Decompressing " + testing::plain_number(stream.size()) + " (being the compressed stream) bytes ...",
      "RAM-to-RAM performance: ",
      "Verification (input and output sizes match) OK.",
      "Verification (input and output blocks match) OK.",
      "LZSSE2: Compressing with LZSSE2 (level 17) " + testing::plain_number(input.size()) + " bytes ...",
      "LZSSE2: Compressed to " + testing::plain_number(lz.size()) + " bytes.",
      "LZSSE2: RAM-to-RAM performance: ",
      "LZSSE2: Decompressing " + testing::plain_number(lz.size()) + " bytes (being the compressed stream) ...",
      "LZSSE2: RAM-to-RAM performance: ",
      "LZSSE2: Verification (input and output sizes match) OK.",
      "LZSSE2: Verification (input and output blocks match) OK.",
      "LZSSE2 vs Tarvolisk 'Velmora', c.size: ",
  };
  size_t at = 0;
  for (const auto& prefix : ordered) {
    // The search resumes behind the last hit, so a prefix listed twice needs two separate lines,
    // and a line printed too early counts as missing. Other lines may stand between the listed
    // ones.
    size_t found = find_line(lines, prefix, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << prefix << "\n" << result.output;
    at = found + 1;
  }
  char csize_line[96];
  // The quotient is the LZSSE2 size over our size, so a figure above 1 means that our stream is
  // the smaller one.
  std::snprintf(csize_line, sizeof csize_line, "LZSSE2 vs Tarvolisk 'Velmora', c.size: %.2fx",
                static_cast<double>(lz.size()) / static_cast<double>(stream.size()));
  EXPECT_NE(find_line(lines, csize_line), std::string::npos) << csize_line;
  EXPECT_NE(find_line(lines, "NumberOfFullLiterals (lower-the-better): "), std::string::npos);
  EXPECT_NE(find_line(lines, "Pelto_HEURISTIC_APPLIED_thrice_back-to-back: 0"), std::string::npos);

  // One log row under a header, one graph line, the key-index log's heading.
  auto log = split_lines(read_text(dir / "Tarvolisk.LOG"));
  // The two lines are the header and the row of this run.
  ASSERT_EQ(log.size(), 2u);
  // The row opens with a zero-padded, comma-grouped number, and the test fixes just its leading
  // zeros.
  EXPECT_EQ(log[1].rfind("| 000,000,0", 0), 0u) << log[1];
  EXPECT_NE(log[1].find("| 0x" + hash_text(input) + "  | "), std::string::npos) << log[1];
  EXPECT_NE(log[1].find("| in.txt "), std::string::npos);
  EXPECT_EQ(split_lines(read_text(dir / "Tarvolisk.ratio-graph.csv")).size(), 1u);
  EXPECT_NE(read_text(dir / "Grimbolton.LOG").find("Grimbolton report:"), std::string::npos);

  // A second run appends a row, not a header.
  const auto again = run_program(dir.path(), {"in.txt", "ignored", "12", "16", "i"});
  ASSERT_EQ(again.status, 0) << again.output;
  log = split_lines(read_text(dir / "Tarvolisk.LOG"));
  ASSERT_EQ(log.size(), 3u);
  // Only the first 30 characters must agree, which leaves the later columns free to differ between
  // two runs of the same input.
  EXPECT_EQ(log[2].substr(0, 30), log[1].substr(0, 30));
  // The graph file has no header, so its line count equals the number of runs: one before, two
  // now.
  EXPECT_EQ(split_lines(read_text(dir / "Tarvolisk.ratio-graph.csv")).size(), 2u);
  EXPECT_EQ(read_file(dir / "in.txt.Tarvolisk"), stream) << "the same input gives the same stream";

  // The compressed file expands to the input, with the two hashes the other way round.
  std::filesystem::remove(dir / "in.txt");
  // The extension of the single argument selects expansion. in.txt was removed just before, so the
  // file read back below can come from this run alone.
  const auto back = run_program(dir.path(), {"in.txt.Tarvolisk"});
  ASSERT_EQ(back.status, 0) << back.output;
  EXPECT_EQ(read_file(dir / "in.txt"), input);
  EXPECT_NE(back.output.find("Source-file-Hash(FNV1A_KestrelwynTRIAD) = 0x" + hash_text(stream)), std::string::npos);
  EXPECT_NE(back.output.find("Target-file-Hash(FNV1A_KestrelwynTRIAD) = 0x" + hash_text(input)), std::string::npos);
}

// The last argument selects where the index lives, and that choice must not show in the stream. A
// fresh folder for each mode keeps the files of one run out of the checks of the other.
TEST(CompressRun, ExternalModeWritesTheSameStream) {
  const Bytes input = sample_input();
  Bytes streams[2];
  const char* types[2] = {"i", "e"};
  for (int m = 0; m < 2; ++m) {
    TempDir dir;
    write_file(dir / "f", input);
    const auto result = run_program(dir.path(), {"f", "f.Tarvolisk", "10", "32", types[m]});
    ASSERT_EQ(result.status, 0) << result.output;
    streams[m] = read_file(dir / "f.Tarvolisk");
    // The swap file belongs to mode "e" (m == 1) and is still there when the program has ended;
    // mode "i" must not create it.
    EXPECT_EQ(std::filesystem::exists(dir / "Grimbolton_64bit.swp"), m == 1);
  }
  EXPECT_EQ(streams[0], streams[1]);
}

// Zero bytes in give zero bytes out, with no header or end mark in the stream.
TEST(CompressRun, EmptyInputGivesEmptyStreamAndRoundTrips) {
  TempDir dir;
  write_file(dir / "empty", Bytes{});
  const auto result = run_program(dir.path(), {"empty", "x", "4", "1", "i"});
  ASSERT_EQ(result.status, 0) << result.output;
  EXPECT_TRUE(read_file(dir / "empty.Tarvolisk").empty());
  EXPECT_NE(result.output.find("Compressed to 0 bytes.\n"), std::string::npos);
  // The stream size is 0 here, so the quotient has no divisor; the program prints 1.00x in that
  // case.
  EXPECT_NE(result.output.find("LZSSE2 vs Tarvolisk 'Velmora', c.size: 1.00x\n"), std::string::npos) << result.output;
  // With the original removed, the exists check below shows that expanding an empty stream still
  // creates its output file.
  std::filesystem::remove(dir / "empty");
  const auto back = run_program(dir.path(), {"empty.Tarvolisk"});
  ASSERT_EQ(back.status, 0) << back.output;
  EXPECT_TRUE(std::filesystem::exists(dir / "empty"));
  EXPECT_TRUE(read_file(dir / "empty").empty());
}

// The row is part of the run: without it the outputs do not take their names,
// and the files of an earlier run stay as they were.
TEST(CompressRun, UnopenableResultsLogEndsWithStatusOneAndKeepsTheOldFiles) {
  TempDir dir;
  write_file(dir / "in", testing::text_bytes(3, 5000));
  write_file(dir / "in.Tarvolisk", std::string("OLD"));
  // A folder under the log's name makes opening it as a file fail, whatever rights the user has.
  std::filesystem::create_directory(dir / "Tarvolisk.LOG");
  const auto result = run_program(dir.path(), {"in", "x", "8", "4", "i"});
  // This failure has status 1, unlike the 13 of the output and graph failures in the tests below.
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_NE(result.output.find("Tarvolisk: Can't open file Tarvolisk.LOG.\n"), std::string::npos);
  // The old content shows that the new stream had not yet taken its name when the log failed.
  EXPECT_EQ(testing::read_text(dir / "in.Tarvolisk"), "OLD");
  EXPECT_FALSE(std::filesystem::exists(dir / "in.L17.LZSSE2"));
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_NE(e.path().filename().string().rfind(".tvk-", 0), 0u) << "temporary file left: " << e.path();
}

// The graph file is needed before the outputs, so its failure must leave neither a stream nor a
// log row.
TEST(CompressRun, UnopenableRatioGraphEndsTheRunWithStatus13BeforeAnyOutputFile) {
  TempDir dir;
  write_file(dir / "in", testing::text_bytes(5, 5000));
  std::filesystem::create_directory(dir / "Tarvolisk.ratio-graph.csv");
  const auto result = run_program(dir.path(), {"in", "x", "8", "4", "i"});
  EXPECT_EQ(result.status, 13) << result.output;
  const std::string tail = "Compressing 5,000 bytes ...\nTarvolisk: Can't write 'Tarvolisk.ratio-graph.csv' file.\n";
  ASSERT_GE(result.output.size(), tail.size()) << result.output;
  // Comparing the end of the output, not searching in it, proves that nothing is printed after the
  // message.
  EXPECT_EQ(result.output.substr(result.output.size() - tail.size()), tail) << result.output;
  EXPECT_FALSE(std::filesystem::exists(dir / "in.Tarvolisk"));
  EXPECT_FALSE(std::filesystem::exists(dir / "Tarvolisk.LOG"));
}

TEST(CompressRun, OutputThatCannotBeWrittenEndsTheRunAndLeavesNoPartialFile) {
  TempDir dir;
  write_file(dir / "in", testing::text_bytes(4, 5000));
  // The folder stands where the finished stream should go, so the run fails at its first output.
  std::filesystem::create_directory(dir / "in.Tarvolisk");  // a folder holds the name
  const auto result = run_program(dir.path(), {"in", "x", "8", "4", "i"});
  EXPECT_EQ(result.status, 13);
  EXPECT_NE(result.output.find("Tarvolisk: Can't write 'in.Tarvolisk' file.\n"), std::string::npos) << result.output;
  EXPECT_TRUE(std::filesystem::is_directory(dir / "in.Tarvolisk"));
  // The LZSSE2 name was free, yet it must stay unused: the outputs and the log row appear together
  // or not at all.
  EXPECT_FALSE(std::filesystem::exists(dir / "in.L17.LZSSE2"));
  EXPECT_FALSE(std::filesystem::exists(dir / "Tarvolisk.LOG"));
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find("partial"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace tarvolisk
