// The build's console report, its log, and its failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "driver/console_reporter.h"
#include "driver/failure_exit.h"
#include "driver/run_settings.h"
#include "key_index_model.h"
#include "keyindex/key_hash.h"
#include "keyindex/key_index.h"
#include "keyindex/key_tree.h"

namespace tarvolisk::keyindex_test {
namespace {

namespace fs = std::filesystem;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

const std::string kHeading = "Grimbolton report:\n";
const std::string kPoolFailure = "\nGrimbolton: Failure! Increment 'Memory for B-trees'!\n";

class KeyReportTest : public IndexTest {};

// Runs a build expected to end the process with `status`; returns what it printed.
#define EXPECT_BUILD_EXIT(input, settings, status)                                        \
  EXPECT_EXIT(                                                                            \
      {                                                                                   \
        std::freopen("out.txt", "w", stdout);                                             \
        build_or_exit(input, settings);                                                   \
      },                                                                                  \
      ::testing::ExitedWithCode(status), "")

TEST_F(KeyReportTest, ConsoleReportOfASmallInternalBuild) {
  const std::string out = build(text("abcdefgh"), {0, 0, 1, 3});
  std::string expected =
      "Grimbolton: Memory pool for B-tress is 1 MB.\n"
      "Grimbolton: In this revision 8bytes 10-way hash is used which results in 10 x 1 internal "
      "B-Trees of order 3.\n"
      "Grimbolton: In this revision, 1 pass is to be executed.\n"
      "Grimbolton: Allocating HASH memory 145 bytes ... OK\n"
      "Grimbolton: Allocating memory for B-tress 2 MB ... OK\n"
      "Grimbolton: Size of input file: 8\n"
      "\n";
  const char* orders[] = {"004", "006", "008", "010", "012", "014", "016", "018", "036", "064"};
  const char* rooted[] = {"1", "2", "3", "3", "3", "3", "3", "3", "3", "3"};
  for (int k = 0; k < 10; ++k) {
    // C = 2^20 + 79 bytes: 1 MB free at the start, below 1 MB once nodes are taken.
    expected += std::string("Grimbolton: Inserting keys/BBs of order ") + orders[k] +
                " into B-trees, free RAM in B-tree pool is 00,000,00" + (k == 0 ? "1" : "0") +
                " MB; Pass #001 of 1 ... DONE; 00,000,000,00" + rooted[k] +
                " B-trees have been rooted so far.\n";
  }
  // Four nodes of 50 bytes, three of 54, one of 58: (420 + 1) / 8 = 52.
  expected +=
      "\n"
      "Grimbolton: Total Searches-n-Inserts Per Second: # SNIPS\n"
      "Grimbolton: RAM needed to house B-trees (relative to the file being ripped): 52N = 1MB\n"
      "\n";
  EXPECT_EQ(mask_number(out, "Per Second: ", " SNIPS"), expected);
  EXPECT_EQ(testing::read_log(dir_ / "Grimbolton.LOG"), kHeading);
}

TEST_F(KeyReportTest, ConsoleReportOfAnExternalBuildInManyPasses) {
  const Bytes input = text("abcdefghij");
  const Settings settings{8, 1, 1, 2};
  const std::string out = build(input, settings);
  const KeyIndexStats stats = key_index_stats(*index_);
  const std::string start =
      "Grimbolton: Memory pool for B-tress is 1 MB.\n"
      "Grimbolton: In this revision 2KB 10-way hash is used which results in 10 x 256 external "
      "B-Trees of order 3.\n"
      "Grimbolton: In this revision, 128 passes are to be executed.\n"
      "Grimbolton: Allocating HASH memory 20,545 bytes ... OK\n"
      "Grimbolton: Allocating/ZEROing 1,048,590 bytes swap file ... OK\n"
      "Grimbolton: Size of input file: 10\n"
      "\n"
      "Grimbolton: Inserting keys/BBs of order 004 into B-trees, free RAM in B-tree pool is "
      "00,000,001 MB; Pass #001 of 128 ... \r"
      "Grimbolton: Inserting keys/BBs of order 004 into B-trees, free RAM in B-tree pool is ";
  EXPECT_EQ(out.substr(0, start.size()), start);

  // Each key size: 127 lines ending in a carriage return, then the last pass
  // completed by the count of trees rooted so far.
  const ModelResult model = model_build(input, settings);
  ASSERT_GT(model.takes.size(), 2u);
  std::set<std::pair<int, uint32_t>> roots;
  const RunSettings defaults;
  size_t at = out.find("Grimbolton: Inserting");
  for (int k = 0; k < 10; ++k) {
    const int n = defaults.keysizes[k];
    for (int i = 0; i + n <= static_cast<int>(input.size()); ++i) {
      roots.insert({k, key_hash_bits(input.data() + i, n, 8)});
    }
    for (int pass = 1; pass <= 128; ++pass) {
      char pass_text[16];
      std::snprintf(pass_text, sizeof pass_text, "#%03d", pass);
      const size_t line_end = out.find(pass == 128 ? " ... DONE; " : " ... \r", at);
      ASSERT_NE(line_end, std::string::npos);
      const std::string line = out.substr(at, line_end - at);
      EXPECT_EQ(line.rfind("Grimbolton: Inserting keys/BBs of order ", 0), 0u) << line;
      EXPECT_NE(line.find(std::string("Pass ") + pass_text + " of 128"), std::string::npos) << line;
      // The free space shown is the one found at the latest node check (or at
      // the start of the key size): 2^20 bytes until a second node is asked
      // for, less than 1 MB from then on.
      uint64_t checks = 0;
      for (const TakeEvent& e : model.takes) checks += (e.k < k || (e.k == k && e.pass < uint64_t(pass - 1))) ? 1 : 0;
      const bool one_mb = k == 0 ? checks <= 1 : model.takes.empty();
      EXPECT_NE(line.find(one_mb ? "pool is 00,000,001 MB;" : "pool is 00,000,000 MB;"), std::string::npos)
          << line;
      at = line_end + (pass == 128 ? 11 : 6);
    }
    char count[64];
    std::snprintf(count, sizeof count, "00,000,000,%03zu B-trees have been rooted so far.\n",
                  roots.size());
    EXPECT_EQ(out.substr(at, std::strlen(count)), count);
    at += std::strlen(count);
  }
  const std::string end =
      "\n"
      "Grimbolton: Total Searches-n-Inserts Per Second: # SNIPS\n"
      "Grimbolton: RAM needed to house B-trees (relative to the file being ripped): " +
      std::to_string((model.used + 1) / 10) +
      "N = 1MB\n"
      "Grimbolton: Total IOPS for " + std::to_string(model.reads) + " 'freads' and " +
      std::to_string(model.writes) +
      " 'fwrites' (of packets 170 bytes long) during loading traversing all orders: # IOPS\n"
      "\n";
  EXPECT_EQ(mask_number(mask_number(out.substr(at), "Per Second: ", " SNIPS"),
                        "all orders: ", " IOPS"),
            end);
  EXPECT_EQ(stats.reads, model.reads);
  EXPECT_EQ(stats.writes, model.writes);
  EXPECT_EQ(stats.words, model.words);
}

TEST_F(KeyReportTest, HashLayoutLineAndEmptyInput) {
  struct LayoutCase {
    int32_t hashsize;
    const char* pool;
    const char* trees;
    const char* table;
  };
  const LayoutCase cases[] = {
      {6, "512bytes", "64", "5,185"},
      {7, "1KB", "128", "10,305"},
      {16, "512KB", "65,536", "5,242,945"},
      {17, "1MB", "131,072", "10,485,825"},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.hashsize);
    const std::string out = build(Bytes{}, {c.hashsize, c.hashsize, 0, 3});
    EXPECT_NE(out.find(std::string("Grimbolton: In this revision ") + c.pool +
                       " 10-way hash is used which results in 10 x " + c.trees +
                       " internal B-Trees of order 3.\n"),
              std::string::npos);
    EXPECT_NE(out.find(std::string("Grimbolton: Allocating HASH memory ") + c.table +
                       " bytes ... OK\n"),
              std::string::npos);
    EXPECT_NE(out.find("Grimbolton: Allocating memory for B-tress 1 MB ... OK\n"), std::string::npos);
    // An empty input shows a ratio of 0 instead of dividing by its length.
    EXPECT_NE(out.find("Grimbolton: Size of input file: 0\n\n"), std::string::npos);
    EXPECT_NE(out.find("(relative to the file being ripped): 0N = 1MB\n\n"), std::string::npos);
    EXPECT_NE(out.find("DONE; 00,000,000,000 B-trees"), std::string::npos);
  }
  // Every build appends its heading.
  std::string headings;
  for (size_t i = 0; i < std::size(cases); ++i) headings += kHeading;
  EXPECT_EQ(testing::read_log(dir_ / "Grimbolton.LOG"), headings);
}

TEST_F(KeyReportTest, SecondExternalBuildRewritesTheSwapFile) {
  testing::write_file(dir_ / kSwapFileName, testing::random_bytes(3, 3 << 20));
  build(text("abcdefgh"), {0, 0, 1, 2});
  const uint64_t used = key_index_stats(*index_).used_bytes;
  release_key_index(*index_);  // closes (and so flushes) the file
  const Bytes file = testing::read_file(dir_ / kSwapFileName);
  ASSERT_EQ(file.size(), (uint64_t{1} << 20) + 14);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 14), std::string("DUZORUDEVURUV\x1A"));
  EXPECT_TRUE(std::all_of(file.begin() + 14 + used, file.end(), [](uint8_t b) { return b == 0; }));
}

// --- pool exhaustion -----------------------------------------------------

// Decimal with comma groups of three.
std::string grouped(uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string failure_block(const TakeEvent& e, uint64_t capacity, int32_t treesize) {
  std::string block;
  if (!e.inner_split) {
    block += "Word count: " + grouped(e.words) + " of them " + grouped(e.distinct) + " distinct\n";
  }
  block += "Allocated memory: " + grouped(capacity) + " bytes\n";
  block += "Total Attempts to Find/Put WORDs into B-trees order 3: " + grouped(e.attempts) + "\n";
  block += "Used value for third parameter in KB: " + std::to_string(treesize) + "\n";
  block += "Grimbolton: Failure! Increment 'Memory for B-trees'!\n\n";
  return block;
}

constexpr uint64_t kOneMB = uint64_t{1} << 20;

// A prefix of `input` whose build (one pass, a swap file of treesize 1)
// first meets a full pool at a node check where the free bytes are exactly the
// node size. Within one key size all nodes have one size S, so with `before`
// bytes taken by the earlier sizes the pool runs out there exactly when
// (2^20 - before) is a multiple of S.
std::optional<Bytes> prefix_with_equal_exhaustion(const Bytes& input, const Settings& settings = {0, 0, 1, 2}) {
  const ModelResult model = model_build(input, settings);
  const RunSettings defaults;
  for (size_t length = input.size(); length > 0; --length) {
    uint64_t before = 0;
    for (int k = 0; k < kKeySizeCount; ++k) {
      const int n = defaults.keysizes[k];
      if (length < static_cast<size_t>(n)) break;
      const uint64_t bytes = model.bytes_after[k][length - n];
      if (before + bytes >= kOneMB) {
        if ((kOneMB - before) % node_size(n) == 0) return Bytes(input.begin(), input.begin() + length);
        break;
      }
      before += bytes;
    }
  }
  return std::nullopt;
}

// An input whose build first meets a full pool while splitting an inner node
// (`inner`) or elsewhere.
std::optional<Bytes> input_exhausted_at(bool inner, const Settings& settings = {0, 0, 1, 2}) {
  for (uint64_t seed = 1; seed < 100; ++seed) {
    Bytes input = testing::random_bytes(seed, 2400, 256);
    const ModelResult model = model_build(input, settings, kOneMB);
    if (model.used >= kOneMB && model.takes.back().inner_split == inner) return input;
  }
  return std::nullopt;
}

using KeyReportDeathTest = KeyReportTest;

TEST_F(KeyReportDeathTest, PoolExhaustionWritesTheFailureBlock) {
  struct Case {
    const char* name;
    Bytes input;
    Settings settings;
    TakeEvent failing;
    uint64_t capacity;
  };
  std::vector<Case> cases;
  // No room at all: the first node is refused; the key is not counted yet.
  cases.push_back({"external-0MB", text("abcdef"), {0, 0, 0, 2}, {50, false, 1, 0, 0}, 14});
  // 79 bytes: one 50-byte node fits, the split of the first leaf does not.
  cases.push_back({"internal-0MB", text("abcdef"), {0, 0, 0, 3}, {50, false, 3, 3, 1}, 79});
  // Free bytes equal to the node size, then the kind of node check not met by it.
  const auto equal = prefix_with_equal_exhaustion(testing::random_bytes(41, 2600, 256));
  ASSERT_TRUE(equal.has_value());
  const ModelResult equal_model = model_build(*equal, {0, 0, 1, 2}, kOneMB);
  ASSERT_EQ(equal_model.used, kOneMB);
  cases.push_back({"free-equals-node", *equal, {0, 0, 1, 2}, equal_model.takes.back(), kOneMB + 14});
  const bool other_kind = !equal_model.takes.back().inner_split;
  const auto other = input_exhausted_at(other_kind);
  ASSERT_TRUE(other.has_value());
  const ModelResult other_model = model_build(*other, {0, 0, 1, 2}, kOneMB);
  cases.push_back({other_kind ? "inner-split" : "leaf-or-root", *other, {0, 0, 1, 2},
                   other_model.takes.back(), kOneMB + 14});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "Grimbolton.LOG");
    EXPECT_BUILD_EXIT(c.input, c.settings, kExitIndexFailure);
    const std::string out = testing::read_log(dir_ / "out.txt");
    ASSERT_GE(out.size(), kPoolFailure.size());
    EXPECT_EQ(out.substr(out.size() - kPoolFailure.size()), kPoolFailure);
    const std::string log = testing::read_log(dir_ / "Grimbolton.LOG");
    EXPECT_EQ(log, kHeading + failure_block(c.failing, c.capacity, c.settings.treesize));
    // Four lines after the heading for an inner split, five otherwise.
    const size_t lines = std::count(log.begin(), log.end(), '\n') - 2;
    EXPECT_EQ(lines, c.failing.inner_split ? 4u : 5u);
  }
}

// A full pool in a key size built in groups of trees: the key size is taken
// back and built again in input order, so the console, the log, the failure
// and the counters are those of the build without groups.
TEST_F(KeyReportTest, PoolExhaustionInGroupsEndsAsWithoutThem) {
  struct Case {
    const char* name;
    Bytes input;
    Settings settings;
  };
  const Settings external{6, 6, 1, 2};
  std::vector<Case> cases;
  const auto equal = prefix_with_equal_exhaustion(testing::random_bytes(41, 2600, 256), external);
  ASSERT_TRUE(equal.has_value());
  cases.push_back({"free-equals-node", *equal, external});
  const auto inner = input_exhausted_at(true, external);
  ASSERT_TRUE(inner.has_value());
  cases.push_back({"inner-split", *inner, external});
  const auto leaf = input_exhausted_at(false, external);
  ASSERT_TRUE(leaf.has_value());
  cases.push_back({"leaf-or-root", *leaf, external});
  cases.push_back({"internal", testing::random_bytes(44, 2400, 256), {6, 6, 1, 3}});
  cases.push_back({"first-key-size", testing::random_bytes(45, 30000, 256), external});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string plain_out, plain_log;
    KeyIndexStats one;
    for (const int32_t bits : {0, 2, 6}) {
      SCOPED_TRACE(bits);
      Settings settings = c.settings;
      settings.group_bits = bits;
      fs::remove(dir_ / "Grimbolton.LOG");
      RunStatus status;
      const std::string out = build_captured(c.input, settings, &status);
      const std::string log = testing::read_log(dir_ / "Grimbolton.LOG");
      const KeyIndexStats stats = key_index_stats(*index_);
      release_key_index(*index_);
      EXPECT_EQ(status.failure, RunFailure::pool_full);
      if (bits == 0) {
        EXPECT_NE(log.find("Grimbolton: Failure! Increment 'Memory for B-trees'!"), std::string::npos) << log;
        plain_out = out;
        plain_log = log;
        one = stats;
        continue;
      }
      EXPECT_EQ(out, plain_out);
      EXPECT_EQ(log, plain_log);
      expect_same_counts(stats, one);
    }
  }
}

TEST_F(KeyReportDeathTest, FilesThatCannotBeUsed) {
  const Bytes input = text("abcdefghijkl");
  {
    SCOPED_TRACE("log is a directory");
    fs::create_directory(dir_ / "Grimbolton.LOG");
    EXPECT_BUILD_EXIT(input, (Settings{4, 4, 1, 3}), kExitIndexFailure);
    const std::string out = testing::read_log(dir_ / "out.txt");
    EXPECT_EQ(out.substr(out.find("Grimbolton: In this revision,")),
              "Grimbolton: In this revision, 1 pass is to be executed.\n"
              "Grimbolton: Can't open file Grimbolton.LOG.\n");
    fs::remove(dir_ / "Grimbolton.LOG");
  }
  {
    SCOPED_TRACE("swap file is a directory");
    fs::create_directory(dir_ / kSwapFileName);
    EXPECT_BUILD_EXIT(input, (Settings{4, 4, 1, 2}), kExitIndexFailure);
    const std::string out = testing::read_log(dir_ / "out.txt");
    EXPECT_EQ(out.substr(out.find("OK\n") + 3),
              "Grimbolton: Can't create file 'Grimbolton_64bit.swp'.\n");
    fs::remove(dir_ / kSwapFileName);
  }
#if defined(__linux__)
  struct DeviceCase {
    const char* device;
    const char* message;
  };
  const DeviceCase devices[] = {
      // Writes fail while the file is zero-filled.
      {"/dev/full", "\nGrimbolton: Failure! Can't write swap file 'Grimbolton_64bit.swp' at offset "},
      // Writes vanish: the first node read back comes up short.
      {"/dev/null", "\nGrimbolton: Failure! Can't read swap file 'Grimbolton_64bit.swp' at offset 14.\n"},
  };
  for (const DeviceCase& d : devices) {
    SCOPED_TRACE(d.device);
    if (!fs::exists(d.device)) continue;
    fs::create_symlink(d.device, dir_ / kSwapFileName);
    EXPECT_BUILD_EXIT(input, (Settings{0, 0, 1, 2}), kExitIndexFailure);
    const std::string out = testing::read_log(dir_ / "out.txt");
    EXPECT_NE(out.find(d.message), std::string::npos) << out;
    EXPECT_EQ(out.find("DONE;"), std::string::npos) << out;
    fs::remove(dir_ / kSwapFileName);
  }
#endif
}

// A build that cannot go on returns its failure, with what its message needs,
// after the lines that come before it; the message itself and the end of the
// process are the program's (report_failure), never the build's.
TEST_F(KeyReportTest, FailuresComeBackAsValuesAfterTheLinesBeforeThem) {
  struct FailureCase {
    const char* name;
    int key_size_index;  // -1: the built-in key sizes
    int32_t key_size;
    int32_t treesize;
    bool log_is_folder;
    RunFailure failure;
    uint64_t figure;
    const char* printed_end;  // what the build printed last
  };
  const FailureCase cases[] = {
      {"key size 0", 3, 0, 1, false, RunFailure::key_size, 0, ""},
      {"key size 65", 9, 65, 1, false, RunFailure::key_size, 65, ""},
      {"log is a folder", -1, 0, 1, true, RunFailure::log_file, 0, "1 pass is to be executed.\n"},
      {"pool of 0 MB", -1, 0, 0, false, RunFailure::pool_full, 0, "Pass #001 of 1 ... "},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunSettings settings;
    settings.hashsize = settings.passhashsize = 0;
    settings.treesize = c.treesize;
    if (c.key_size_index >= 0) settings.keysizes[c.key_size_index] = c.key_size;
    if (c.log_is_folder) fs::create_directory(dir_ / "Grimbolton.LOG");
    const Bytes input = text("abcdefgh");
    ConsoleReporter console;
    ::testing::internal::CaptureStdout();
    const RunStatus status = build_key_index(*index_, settings, input.data(), input.size(), console);
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status.failure, c.failure);
    EXPECT_EQ(status.figure, c.figure);
    ASSERT_GE(out.size(), std::strlen(c.printed_end)) << out;
    EXPECT_EQ(out.substr(out.size() - std::strlen(c.printed_end)), c.printed_end) << out;
    EXPECT_EQ(out.find("Failure"), std::string::npos) << out;
    EXPECT_EQ(out.find("Can't"), std::string::npos) << out;
    release_key_index(*index_);
    std::error_code ec;
    fs::remove_all(dir_ / "Grimbolton.LOG", ec);
  }
}

TEST_F(KeyReportDeathTest, KeySizeOutsideTheRangeEndsTheProgramWithStatus7) {
  for (int32_t size : {0, 65, -3}) {
    SCOPED_TRACE(size);
    RunSettings settings;
    settings.hashsize = settings.passhashsize = 0;
    settings.treesize = 1;
    settings.keysizes[5] = size;
    const Bytes input = text("abcdefgh");
    EXPECT_EXIT(
        {
          std::freopen("out.txt", "w", stdout);
          ConsoleReporter console;
          if (const int status = report_failure(build_key_index(*index_, settings, input.data(), input.size(), console))) std::exit(status);
        },
        ::testing::ExitedWithCode(kExitIndexFailure), "");
    EXPECT_EQ(testing::read_log(dir_ / "out.txt"),
              "Grimbolton: Failure! Key size " + std::to_string(size) + " is outside 1..64.\n");
  }
}

TEST_F(KeyReportDeathTest, RootTableThatCannotBeHad) {
#if defined(__linux__)
  // With overcommit always allowed the 320 GiB table would be granted.
  std::ifstream overcommit("/proc/sys/vm/overcommit_memory");
  int mode = 0;
  if (overcommit >> mode && mode == 1) GTEST_SKIP() << "memory overcommit is unlimited";
#endif
  EXPECT_BUILD_EXIT(text("abcd"), (Settings{32, 32, 1, 3}), kExitIndexFailure);
  const std::string out = testing::read_log(dir_ / "out.txt");
  EXPECT_NE(out.find("results in 10 x 4,294,967,296 internal B-Trees"), std::string::npos);
  EXPECT_EQ(out.substr(out.find("Grimbolton: Allocating HASH")),
            "Grimbolton: Allocating HASH memory 343,597,383,745 bytes ... \n"
            "Grimbolton: Needed memory allocation denied!\n\n");
}

}  // namespace
}  // namespace tarvolisk::keyindex_test
