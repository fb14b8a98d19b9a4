// Internal and external mode through the real program, over a table of inputs:
// the same stream, the same index figures and the same logs. Only what names
// the mode or the pool's form differs: the hash line's "internal"/"external",
// the pool line (memory block or swap file), the IOPS line of external mode,
// and in the log of a pool that runs out the capacity C (treesize x 2^20 + 79
// in memory, + 14 in the file).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace tarvolisk {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::read_file;
using testing::read_text;
using testing::run_program;
using testing::TempDir;
using testing::write_file;

struct ModeCase {
  const char* name;
  Bytes input;
  const char* hashsize;
  int treesize;
  const char* letters;  // tree type letters: internal, external ("ie", or "IE" for 128 passes)
  int status;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

struct ModeRun {
  int status = -1;
  std::vector<std::string> lines;  // console lines, "\r" parts split
  bool has_stream = false;
  Bytes stream;
  std::string key_log, graph;
  bool swap_file = false;
  uint64_t swap_size = 0;
};

bool starts(const std::string& line, const std::string& prefix) { return line.rfind(prefix, 0) == 0; }

ModeRun run_mode(const ModeCase& c, char letter) {
  TempDir dir;
  write_file(dir / "in", c.input);
  const auto result =
      run_program(dir.path(), {"in", "x", c.hashsize, std::to_string(c.treesize), std::string(1, letter)});
  ModeRun run;
  run.status = result.status;
  std::string line;
  for (char ch : result.output) {
    if (ch == '\n' || ch == '\r') {
      run.lines.push_back(line);
      line.clear();
    } else {
      line.push_back(ch);
    }
  }
  run.lines.push_back(line);
  run.has_stream = fs::exists(dir / "in.Tarvolisk");
  if (run.has_stream) run.stream = read_file(dir / "in.Tarvolisk");
  run.key_log = testing::read_log(dir / "Grimbolton.LOG");
  if (fs::exists(dir / "Tarvolisk.ratio-graph.csv")) run.graph = testing::read_log(dir / "Tarvolisk.ratio-graph.csv");
  run.swap_file = fs::exists(dir / "Grimbolton_64bit.swp");
  if (run.swap_file) run.swap_size = fs::file_size(dir / "Grimbolton_64bit.swp");
  return run;
}

// The console lines with what depends on time left out (rates, speeds) and
// the lines of the mode and the pool's form replaced by markers, after
// checking them.
std::vector<std::string> comparable(const ModeRun& run, bool external, int treesize) {
  const uint64_t capacity = (static_cast<uint64_t>(treesize) << 20) + (external ? 14 : 79);
  const std::string pool_line = external ? "Grimbolton: Allocating/ZEROing " + testing::plain_number(capacity) +
                                               " bytes swap file ... OK"
                                         : "Grimbolton: Allocating memory for B-tress " +
                                               std::to_string(treesize + 1) + " MB ... OK";
  std::vector<std::string> out;
  bool pool_seen = false, iops_seen = false;
  for (std::string line : run.lines) {
    if (line.find("performance") != std::string::npos || line.find("Speed: ") != std::string::npos ||
        line.find("d.rate") != std::string::npos || line.find(" SNIPS") != std::string::npos)
      continue;
    if (starts(line, "Grimbolton: Total IOPS for ")) {
      iops_seen = true;
      EXPECT_NE(line.find("'freads' and "), std::string::npos) << line;
      continue;
    }
    if (starts(line, "Grimbolton: Allocating/ZEROing ") || starts(line, "Grimbolton: Allocating memory for B-tress")) {
      EXPECT_EQ(line, pool_line);
      pool_seen = true;
      line = "<pool>";
    }
    const size_t mode = line.find(external ? " external B-Trees" : " internal B-Trees");
    if (mode != std::string::npos) line.replace(mode + 1, 8, "<mode>");
    out.push_back(line);
  }
  EXPECT_TRUE(pool_seen);
  // The IOPS line closes a build that finished, in external mode only.
  EXPECT_EQ(iops_seen, external && run.status == 0);
  return out;
}

// The key index's log with the capacity of a failure block checked and masked.
std::string comparable_log(const ModeRun& run, bool external, int treesize) {
  const uint64_t capacity = (static_cast<uint64_t>(treesize) << 20) + (external ? 14 : 79);
  std::string log = run.key_log;
  const std::string line = "Allocated memory: " + testing::plain_number(capacity) + " bytes\n";
  const size_t at = log.find(line);
  EXPECT_EQ(at != std::string::npos, run.status == 7) << log;
  if (at != std::string::npos) log.replace(at, line.size(), "Allocated memory: C bytes\n");
  return log;
}

class ExternalMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ExternalMode, GivesTheStreamFiguresAndLogsOfInternalMode) {
  const ModeCase& c = GetParam();
  const ModeRun internal = run_mode(c, c.letters[0]);
  const ModeRun external = run_mode(c, c.letters[1]);
  ASSERT_EQ(internal.status, c.status);
  ASSERT_EQ(external.status, c.status);

  EXPECT_EQ(internal.has_stream, c.status == 0);
  EXPECT_EQ(external.has_stream, c.status == 0);
  EXPECT_EQ(internal.stream, external.stream);
  EXPECT_EQ(internal.graph, external.graph);
  EXPECT_EQ(comparable_log(internal, false, c.treesize), comparable_log(external, true, c.treesize));
  EXPECT_EQ(comparable(internal, false, c.treesize), comparable(external, true, c.treesize));

  // The swap file stays, C bytes long, in external mode only.
  EXPECT_FALSE(internal.swap_file);
  ASSERT_TRUE(external.swap_file);
  EXPECT_EQ(external.swap_size, (static_cast<uint64_t>(c.treesize) << 20) + 14);
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes repeated_text() {
  Bytes t = testing::text_bytes(3, 9000);
  const Bytes copy(t.begin() + 100, t.begin() + 4100);
  t.insert(t.end(), copy.begin(), copy.end());
  return t;
}

const ModeCase kCases[] = {
    {"text", testing::text_bytes(2, 20000), "8", 16, "ie", 0},
    {"text-with-repeats", repeated_text(), "10", 8, "ie", 0},
    {"small-alphabet-one-tree", testing::random_bytes(4, 6000, 3), "0", 4, "ie", 0},
    {"random-bytes", testing::random_bytes(6, 12000, 256), "12", 8, "ie", 0},
    {"text-128-passes", testing::text_bytes(8, 8000), "9", 4, "IE", 0},
    {"shorter-than-most-keys", text("abcdefghij"), "4", 1, "ie", 0},
    {"one-64-byte-key", testing::random_bytes(9, 64, 256), "4", 1, "ie", 0},
    // Inputs whose 1 MB pool runs out at the same node check in both modes (the
    // bytes asked for then pass both ends, 65 bytes apart): while a leaf
    // splits, and while an inner node splits.
    {"pool-runs-out", testing::random_bytes(5, 2600, 256), "0", 1, "ie", 7},
    {"pool-runs-out-in-inner-split", testing::random_bytes(7, 2400, 256), "0", 1, "ie", 7},
};

INSTANTIATE_TEST_SUITE_P(Table, ExternalMode, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

}  // namespace
}  // namespace tarvolisk
