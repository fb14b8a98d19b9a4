// Builds of the key index at small settings, checked against the invariants of
// the trees and against the independent model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "driver/failure_exit.h"
#include "driver/run_settings.h"
#include "key_index_model.h"
#include "keyindex/key_index.h"
#include "keyindex/key_index_sweep.h"
#include "keyindex/key_tree.h"

namespace tarvolisk::keyindex_test {
namespace {

namespace fs = std::filesystem;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct BuildCase {
  const char* name;
  Bytes input;
  Settings settings;
};

class KeyTreeTest : public IndexTest {
 protected:
  // Builds, walks and compares with the model; returns the walk.
  IndexContents check_build(const BuildCase& c, ModelResult* model_out = nullptr) {
    build(c.input, c.settings);
    const KeyIndexStats stats = key_index_stats(*index_);
    IndexContents contents = walk_index(*index_, true);
    const ModelResult model = model_build(c.input, c.settings);
    EXPECT_EQ(contents.keys, distinct_keys(c.input));
    EXPECT_EQ(contents.shapes, model.shapes);
    EXPECT_EQ(stats.words, model.words);
    EXPECT_EQ(stats.distinct, model.distinct);
    EXPECT_EQ(stats.attempts, model.attempts);
    EXPECT_EQ(stats.used_bytes, model.used);
    EXPECT_EQ(stats.used_bytes, contents.node_bytes);  // no node taken and left unreachable
    EXPECT_EQ(stats.rooted, contents.shapes.size());
    if (c.settings.treetype == kTreeTypeExternal) {
      EXPECT_EQ(stats.reads, model.reads);
      EXPECT_EQ(stats.writes, model.writes);
    }
    if (model_out) *model_out = model;
    return contents;
  }
};

TEST_F(KeyTreeTest, TreesMatchTheModelAfterEverySplit) {
  const BuildCase cases[] = {
      // One tree per key size, small alphabet: deep trees, many repeats.
      {"h0-internal", testing::random_bytes(11, 3000, 5), {0, 0, 4, 3}},
      {"h0-external", testing::random_bytes(12, 1500, 7), {0, 0, 2, 2}},
      {"h4-text", testing::text_bytes(13, 6000), {4, 4, 4, 3}},
      {"h9-128-passes", testing::random_bytes(14, 2500, 256), {9, 2, 4, 3}},
      {"h8-external-128-passes", testing::text_bytes(15, 2000), {8, 1, 2, 2}},
      {"shorter-than-most-keys", text("0123456789abc"), {3, 3, 1, 2}},
      {"empty", Bytes{}, {2, 2, 1, 3}},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    ModelResult model;
    const IndexContents contents = check_build(c, &model);
    if (std::string(c.name) == "h0-internal") {
      // Inner nodes that lost their second key keep their old child2.
      EXPECT_GT(contents.stale_child2, 0u);
      // Every kind of insertion happened at least once in this build.
      for (int b = 0; b < 2; ++b) EXPECT_GT(model.leaf_room[b], 0u) << b;
      for (int b = 0; b < 3; ++b) EXPECT_GT(model.leaf_split[b], 0u) << b;
      for (int b = 0; b < 2; ++b) EXPECT_GT(model.parent_room[b], 0u) << b;
      for (int b = 0; b < 3; ++b) EXPECT_GT(model.parent_split[b], 0u) << b;
      EXPECT_GT(model.new_roots, 2u);
      EXPECT_GT(model.found, 0u);
    }
    release_key_index(*index_);
  }
}

TEST_F(KeyTreeTest, OnePassAndManyPassesGiveTheSameTrees) {
  const Bytes input = testing::text_bytes(21, 5000);
  build(input, {10, 10, 4, 3});
  const KeyIndexStats one = key_index_stats(*index_);
  const IndexContents single = walk_index(*index_, true);
  build(input, {10, 3, 4, 3});
  const KeyIndexStats many = key_index_stats(*index_);
  const IndexContents split = walk_index(*index_, true);
  EXPECT_EQ(single.shapes, split.shapes);
  EXPECT_EQ(many.words, 128 * one.words);
  EXPECT_EQ(many.distinct, one.distinct);
  EXPECT_EQ(many.attempts, one.attempts);
  EXPECT_EQ(many.used_bytes, one.used_bytes);
}

TEST_F(KeyTreeTest, InternalAndExternalModesGiveTheSameIndex) {
  const Bytes input = testing::text_bytes(22, 4000);
  build(input, {6, 6, 4, 3});
  const KeyIndexStats internal = key_index_stats(*index_);
  const IndexContents in_memory = walk_index(*index_, true);
  build(input, {6, 6, 4, 2});
  const KeyIndexStats external = key_index_stats(*index_);
  const IndexContents in_file = walk_index(*index_, true);
  EXPECT_EQ(in_memory.shapes, in_file.shapes);
  EXPECT_EQ(internal.distinct, external.distinct);
  EXPECT_EQ(internal.attempts, external.attempts);
  EXPECT_EQ(internal.used_bytes, external.used_bytes);
  EXPECT_GT(external.reads, 0u);

  // The file: header, then the nodes from offset 14, C bytes in all.
  ASSERT_TRUE(flush_swap_pool(*index_).ok());
  const Bytes file = testing::read_file(dir_ / kSwapFileName);
  ASSERT_EQ(file.size(), (uint64_t{4} << 20) + 14);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 14), std::string("DUZORUDEVURUV\x1A"));
  EXPECT_EQ(index_->pool.base, 14u);
  // Nothing beyond the used node area was written.
  EXPECT_TRUE(std::all_of(file.begin() + 14 + external.used_bytes, file.end(),
                          [](uint8_t b) { return b == 0; }));
}

// Keys inserted group of trees by group of trees: the same trees, counts,
// report and log as in one sweep of the input; only the nodes' places differ.
TEST_F(KeyTreeTest, GroupsOfTreesGiveTheSameTreesReportAndLog) {
  const BuildCase cases[] = {
      {"external-text", testing::text_bytes(31, 12000), {8, 8, 8, 2}},
      {"internal-small-alphabet", testing::random_bytes(32, 6000, 4), {6, 6, 4, 3}},
      {"external-random", testing::random_bytes(33, 4000, 256), {5, 5, 4, 2}},
  };
  const auto masked = [](const std::string& out) {
    return mask_number(mask_number(out, "Per Second: ", " SNIPS"), "all orders: ", " IOPS");
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.name);
    const bool external = c.settings.treetype == kTreeTypeExternal;
    Settings plain = c.settings;
    plain.group_bits = 0;
    fs::remove(dir_ / "Grimbolton.LOG");
    const std::string plain_out = masked(build(c.input, plain));
    const std::string plain_log = testing::read_log(dir_ / "Grimbolton.LOG");
    const KeyIndexStats one = key_index_stats(*index_);
    const IndexContents swept = walk_index(*index_, true);
    const Bytes plain_file = external ? testing::read_file(dir_ / kSwapFileName) : Bytes{};
    for (const int32_t bits : {1, 3, c.settings.hashsize, c.settings.hashsize + 4}) {
      SCOPED_TRACE(bits);
      Settings grouped = c.settings;
      grouped.group_bits = bits;
      fs::remove(dir_ / "Grimbolton.LOG");
      EXPECT_EQ(masked(build(c.input, grouped)), plain_out);
      EXPECT_EQ(testing::read_log(dir_ / "Grimbolton.LOG"), plain_log);
      const KeyIndexStats stats = key_index_stats(*index_);
      expect_same_counts(stats, one);
      for (int k = 0; k < kKeySizeCount; ++k) EXPECT_EQ(stats.group_bits[k], std::min(bits, c.settings.hashsize));
      const IndexContents contents = walk_index(*index_, true);
      EXPECT_EQ(contents.shapes, swept.shapes);
      EXPECT_EQ(contents.node_bytes, swept.node_bytes);
      if (external) {
        ASSERT_TRUE(flush_swap_pool(*index_).ok());
        const Bytes file = testing::read_file(dir_ / kSwapFileName);
        EXPECT_EQ(file.size(), plain_file.size());
        EXPECT_NE(file, plain_file);  // the nodes lie elsewhere
      }
      release_key_index(*index_);
    }
  }
}

// External builds whose nodes are built in memory and then written into the
// swap file at once, through the file cache or past it while the next
// stretch is built, leave the file, the counters, the report and the log of
// builds through the file itself, failures included (a full pool, in input
// order and after groups of trees).
TEST_F(KeyTreeTest, NodesBuiltInMemoryLeaveTheFileOfABuildThroughIt) {
  struct WindowCase {
    const char* name;
    Bytes input;
    Settings settings;
    bool fails;
  };
  const WindowCase cases[] = {
      {"one-pass", testing::text_bytes(41, 12000), {8, 8, 16, 2}, false},
      {"passes", testing::text_bytes(42, 6000), {6, 3, 4, 2}, false},
      {"groups", testing::random_bytes(43, 6000, 256), {6, 6, 8, 2, 3}, false},
      {"pool-full", testing::random_bytes(44, 12000, 256), {6, 6, 1, 2, 0}, true},
      {"pool-full-in-groups", testing::random_bytes(45, 12000, 256), {6, 6, 1, 2, 3}, true},
  };
  const auto run = [this](const WindowCase& c, uint64_t window_memory, bool uncached, std::string* out) {
    Settings settings = c.settings;
    settings.window_memory = window_memory;
    settings.uncached_writes = uncached;
    fs::remove(dir_ / "Grimbolton.LOG");
    RunStatus status;
    *out = mask_number(mask_number(build_captured(c.input, settings, &status), "Per Second: ", " SNIPS"),
                       "all orders: ", " IOPS");
    EXPECT_EQ(status.ok(), !c.fails);
    return status.failure;
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string through_out;
    const RunFailure through_failure = run(c, 0, false, &through_out);
    const std::string through_log = testing::read_log(dir_ / "Grimbolton.LOG");
    const KeyIndexStats through = key_index_stats(*index_);
    const Bytes through_file = testing::read_file(dir_ / kSwapFileName);
    EXPECT_EQ(through.windows, 0u);
    // All in memory, then with room for stretches of up to 1 MiB only (in
    // the one-pass case the largest key sizes then go through the file, and
    // the second memory of uncached writes does not fit beside the first).
    for (const bool uncached : {false, true}) {
      for (const uint64_t memory : {BuildLayout::kFromSystem, uint64_t{4} << 20}) {
        SCOPED_TRACE(::testing::Message() << "uncached " << uncached << ", memory " << memory);
        std::string out;
        EXPECT_EQ(run(c, memory, uncached, &out), through_failure);
        EXPECT_EQ(out, through_out);
        EXPECT_EQ(testing::read_log(dir_ / "Grimbolton.LOG"), through_log);
        const KeyIndexStats stats = key_index_stats(*index_);
        expect_same_counts(stats, through);
        EXPECT_GT(stats.windows, 0u);
        if (!uncached) {
          EXPECT_EQ(stats.uncached_bytes, 0u);
        }
        // The build has returned: the file holds every node (read before
        // the file is closed, which would wait for any write left).
        EXPECT_TRUE(testing::read_file(dir_ / kSwapFileName) == through_file);
        release_key_index(*index_);
        EXPECT_TRUE(testing::read_file(dir_ / kSwapFileName) == through_file);
      }
    }
  }
}

TEST(BuildGroups, AsManyAsTheNodesAKeySizeMayTakeNeedAgainstTheMemoryFree) {
  constexpr uint64_t MB = uint64_t{1} << 20, GB = uint64_t{1} << 30;
  struct Case {
    const char* name;
    uint64_t positions;
    int n;
    uint64_t pool_free;
    int32_t hashsize;
    uint64_t position_bytes;
    uint64_t memory_free;
    int32_t bits;
  };
  const Case cases[] = {
      // 300,000 keys of 64 bytes: at most 51 MB of nodes, within one span.
      {"small input", 300000, 64, 400 * MB, 16, 4, 20 * GB, 0},
      // 100 MB: up to 15.8 GiB of nodes in spans of 1 GiB (memory / 16, at most 1 GiB).
      {"100 MB, 64-byte keys", 100000000, 64, 30 * GB, 24, 4, 20 * GB, 4},
      // ... no more than the pool's 4 GiB left.
      {"bounded by the pool", 100000000, 64, 4 * GB, 24, 4, 20 * GB, 2},
      // Spans of 4 GiB / 16 = 256 MiB: 15.8 GiB in 64 of them.
      {"less memory, smaller spans", 100000000, 64, 30 * GB, 24, 4, 4 * GB, 6},
      // The order of positions (400 MB) is more than a quarter of 1 GiB.
      {"no memory for the order", 100000000, 64, 30 * GB, 24, 4, 1 * GB, 0},
      {"no more groups than trees", 100000000, 64, 30 * GB, 3, 4, 20 * GB, 3},
      {"at most 4,096 groups", uint64_t{1} << 40, 64, uint64_t{1} << 50, 24, 8, uint64_t{1} << 46, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chosen_group_bits(c.positions, c.n, c.pool_free, c.hashsize, c.position_bytes, c.memory_free), c.bits);
  }
}

TEST_F(KeyTreeTest, ThreeIncreasingKeys) {
  // Four-byte keys abcd < bcde < cdef in the single tree of hash size 0.
  build(text("abcdef"), {0, 0, 1, 3});
  const int n = 4;
  const NodeRef root = root_entry(*index_, 0, 0);
  ASSERT_NE(root, 0u);
  KeyNode node;
  ASSERT_TRUE(read_node(*index_, root, n, node).ok());
  EXPECT_EQ(std::memcmp(node.key(n, 0), "bcde", 4), 0);
  EXPECT_FALSE(node.slot_used(n, 1));
  // The left child is the tree's first node, at the start of the pool.
  EXPECT_EQ(node.child(0), index_->pool.base);
  KeyNode leaf;
  ASSERT_TRUE(read_node(*index_, node.child(0), n, leaf).ok());
  EXPECT_EQ(std::memcmp(leaf.key(n, 0), "abcd", 4), 0);
  EXPECT_FALSE(leaf.slot_used(n, 1));
  ASSERT_TRUE(read_node(*index_, node.child(1), n, leaf).ok());
  EXPECT_EQ(std::memcmp(leaf.key(n, 0), "cdef", 4), 0);
  EXPECT_FALSE(leaf.slot_used(n, 1));
  // The six-byte key is the whole input, alone in a fresh root.
  ASSERT_TRUE(read_node(*index_, root_entry(*index_, 1, 0), 6, node).ok());
  EXPECT_EQ(std::memcmp(node.key(6, 0), "abcdef", 6), 0);
  EXPECT_EQ(node.child(0), 0u);
  EXPECT_EQ(root_entry(*index_, 2, 0), 0u);
  const KeyIndexStats stats = key_index_stats(*index_);
  EXPECT_EQ(stats.distinct, 4u);
  EXPECT_EQ(stats.attempts, 1u);  // cdef: two comparisons at the full root leaf
  EXPECT_EQ(stats.rooted, 2u);
  // Three nodes of 50 bytes, one of 54.
  EXPECT_EQ(stats.used_bytes, 3 * 50u + 54u);
}

TEST_F(KeyTreeTest, RepeatedKeyIsStoredOnce) {
  build(text("abababababab"), {0, 0, 1, 2});
  const KeyIndexStats stats = key_index_stats(*index_);
  const ModelResult model = model_build(text("abababababab"), {0, 0, 1, 2});
  // Sizes 4 to 10 have two distinct keys (starting with a or b), size 12 one.
  EXPECT_EQ(stats.distinct, 2u * 4 + 1);
  EXPECT_EQ(stats.words, 9u + 7 + 5 + 3 + 1);
  EXPECT_EQ(stats.writes, model.writes);
  EXPECT_EQ(stats.reads, model.reads);
}

// Swap-file accesses of a hand-worked build: "abcdef" at hash size 0.
//   size 4: abcd   fresh root               writes 1 (slot)
//           bcde   visit 1, leaf again 1, room above slot0: writes 1 (slot)
//           cdef   visit 1, leaf again 1, leaf split: writes 2, new root: writes 3
//   size 6: abcdef fresh root               writes 1
TEST_F(KeyTreeTest, SwapFileAccessesOfAHandWorkedBuild) {
  const std::string out = build(text("abcdef"), {0, 0, 1, 2});
  const KeyIndexStats stats = key_index_stats(*index_);
  EXPECT_EQ(stats.reads, 4u);
  EXPECT_EQ(stats.writes, 8u);
  EXPECT_NE(out.find("Grimbolton: Total IOPS for 4 'freads' and 8 'fwrites' (of packets 170 "
                     "bytes long) during loading traversing all orders: "),
            std::string::npos)
      << out;
}

// Sweeping the built index position by position finds, for every key, the
// latest earlier position with the same bytes, in both modes.
TEST_F(KeyTreeTest, SweepReturnsTheLatestEarlierOccurrence) {
  const Bytes input = testing::text_bytes(31, 3000);
  const RunSettings defaults;
  for (int32_t treetype : {3, 2}) {
    SCOPED_TRACE(treetype);
    build(input, {5, 5, 4, treetype});
    const uint8_t* begin = input.data();
    const uint8_t* end = begin + input.size();
    std::map<std::string, const uint8_t*> latest[kKeySizeCount];
    const uint8_t* cursor = begin;  // first position not swept yet
    for (const uint8_t* p = begin; p < end; ++p) {
      const uint8_t* previous[kKeySizeCount];
      // Positions are swept one at a time, or in runs ending at every
      // seventh one (as when a search comes after positions passed over).
      if ((p - begin) % 7 == 0 || p + 1 == end) {
        ASSERT_TRUE(sweep_through(*index_, cursor, p, end, previous).ok());
        cursor = p + 1;
      } else if ((p - begin) % 7 < 3) {
        ASSERT_TRUE(sweep_position(*index_, p, end, previous).ok());
        cursor = p + 1;
      }
      const bool checked = cursor == p + 1;  // else swept later, by the run ending at the next check
      for (int k = 0; k < kKeySizeCount; ++k) {
        const int n = defaults.keysizes[k];
        if (end - p < n) {
          if (checked) {
            ASSERT_EQ(previous[k], nullptr);
          }
          continue;
        }
        const std::string key(reinterpret_cast<const char*>(p), n);
        auto found = latest[k].find(key);
        if (checked) {
          ASSERT_EQ(previous[k], found == latest[k].end() ? nullptr : found->second)
              << "position " << (p - begin) << " size " << n;
        }
        latest[k][key] = p;
      }
    }
    // The trees still hold every key once; only lastseen changed.
    const IndexContents after = walk_index(*index_, false);
    EXPECT_EQ(after.keys, distinct_keys(input));
    // A key that is not in the index is absent and writes nothing.
    const uint64_t writes = index_->pool.writes;
    const uint8_t* previous = begin;
    const uint8_t missing[4] = {0xFF, 0x00, 0xFE, 0x01};
    bool present = true;
    EXPECT_TRUE(sweep_key(*index_, 0, missing, &previous, &present).ok());
    EXPECT_FALSE(present);
    EXPECT_EQ(previous, nullptr);
    EXPECT_EQ(index_->pool.writes, writes);
  }
}

using KeyTreeDeathTest = KeyTreeTest;

TEST_F(KeyTreeDeathTest, PathDepthIsBounded) {
  static PathStack path;  // large: not on the stack
  path.clear();
  for (int i = 0; i < 12288; ++i) ASSERT_TRUE(path.push(1000 + i, i % 3));
  EXPECT_EQ(path.count, 24576);
  NodeRef node;
  int branch;
  path.pop(&node, &branch);
  EXPECT_EQ(node, 1000u + 12287);
  EXPECT_EQ(branch, 12287 % 3);
  ASSERT_TRUE(path.push(node, branch));
  EXPECT_FALSE(path.push(1, 0));
  EXPECT_EQ(path.count, 24576);
  // The program ends on it with the depth message and status 13.
  EXPECT_EXIT(
      {
        std::freopen("out.txt", "w", stdout);
        if (!path.push(1, 0)) if (const int status = report_failure(too_deep())) std::exit(status);
      },
      ::testing::ExitedWithCode(kExitFailure), "");
  EXPECT_EQ(testing::read_log(dir_ / "out.txt"),
            "\nGrimbolton: Failure! 'B-tree order 3' simulated stack overflow!\n");
}

TEST_F(KeyTreeDeathTest, SweepOfACyclicTreeHitsTheDepthGuard) {
  const Bytes input = text("abcdef");
  build(input, {0, 0, 1, 3});
  // Make the right leaf (cdef) point back to the root: a descent for a key
  // above cdef would then never reach a leaf.
  const NodeRef root = root_entry(*index_, 0, 0);
  KeyNode node;
  ASSERT_TRUE(read_node(*index_, root, 4, node).ok());
  ASSERT_TRUE(write_child(*index_, node.child(1), 1, root).ok());
  const uint8_t key[4] = {'z', 'z', 'z', 'z'};
  EXPECT_EXIT(
      {
        std::freopen("out.txt", "w", stdout);
        const uint8_t* previous;
        if (const int status = report_failure(sweep_key(*index_, 0, key, &previous))) std::exit(status);
      },
      ::testing::ExitedWithCode(kExitFailure), "");
  EXPECT_EQ(testing::read_log(dir_ / "out.txt"),
            "\nGrimbolton: Failure! 'B-tree order 3' simulated stack overflow!\n");
}

}  // namespace
}  // namespace tarvolisk::keyindex_test
