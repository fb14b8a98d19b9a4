// Helpers of the key index suites: a fixture that runs builds in a fresh
// working directory, a walker that checks every tree of a built index, and an
// independent model of the build (plain vectors, recursive shapes) that
// predicts tree shapes and the build's counters.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "keyindex/key_index.h"
#include "support/test_support.h"
#include "util/run_status.h"

namespace tarvolisk::keyindex_test {

using testing::Bytes;

struct Settings {
  int32_t hashsize = 0;
  int32_t passhashsize = 0;
  int32_t treesize = 1;
  int32_t treetype = 3;  // 3 internal, 2 external
  int32_t group_bits = BuildLayout::kChoose;  // the build's groups of trees (log2)
  uint64_t window_memory = BuildLayout::kFromSystem;  // memory for nodes built before the swap file takes them
  bool uncached_writes = true;  // those nodes written past the file cache where the system can
};

// Runs every test in its own temporary working directory (the build writes
// Grimbolton.LOG and the swap file there) with its own key index; restores the
// directory and releases the index afterwards.
class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Builds with the settings, reporting on the console as the program does;
  // returns what the build printed (a failure is a failed expectation).
  std::string build(const Bytes& input, const Settings& settings);
  // Builds as build() does, whatever the outcome (in *status); returns what
  // the build printed.
  std::string build_captured(const Bytes& input, const Settings& settings, RunStatus* status);
  // Builds without capturing and returns the outcome.
  RunStatus build_uncaptured(const Bytes& input, const Settings& settings);
  // Builds without capturing and, on a failure, ends the process as the program
  // does: its message and its status (for death tests).
  void build_or_exit(const Bytes& input, const Settings& settings);

  testing::TempDir dir_;
  std::unique_ptr<KeyIndex> index_ = std::make_unique<KeyIndex>();
  std::filesystem::path saved_cwd_;
};

using EntryKey = std::pair<int, uint32_t>;  // (key-size index, hash slot)

// Every non-empty tree as a shape string: "(" keys... children... ")", each
// key as its length byte and bytes.
struct IndexContents {
  std::map<EntryKey, std::string> shapes;
  std::vector<std::set<std::string>> keys = std::vector<std::set<std::string>>(10);
  uint64_t nodes = 0;
  uint64_t node_bytes = 0;
  uint64_t stale_child2 = 0;  // nodes with an empty slot1 and child2 still set
};

// Walks the built index and checks the invariants of every tree (order, key
// counts, children of leaves and inner nodes, equal leaf depth, each key in the
// tree of its own hash slot, nodes inside the pool, no node reached twice).
// With `lastseen_zero` every lastseen must still be 0.
IndexContents walk_index(KeyIndex& index, bool lastseen_zero);

// Distinct keys of each size of the input.
std::vector<std::set<std::string>> distinct_keys(const Bytes& input);

struct TakeEvent {
  uint64_t size = 0;
  bool inner_split = false;  // node taken while splitting an inner node
  uint64_t words = 0, distinct = 0, attempts = 0;  // counters at the check
  int k = 0;           // key-size index
  uint64_t pass = 0;   // build pass, from 0
};

struct ModelResult {
  std::map<EntryKey, std::string> shapes;
  uint64_t words = 0, distinct = 0, attempts = 0;
  uint64_t reads = 0, writes = 0;  // external-mode accesses by the per-event table
  uint64_t used = 0;
  std::vector<TakeEvent> takes;
  // Events seen: leaf with room by branch, leaf split by branch, parent with
  // room by branch, parent split by branch, new roots, keys found.
  uint64_t leaf_room[2] = {}, leaf_split[3] = {}, parent_room[2] = {}, parent_split[3] = {};
  uint64_t new_roots = 0, found = 0;
  // One pass only: node bytes of key-size index k after inserting the key at
  // position i, bytes_after[k][i]. Since keys of one size go in input order,
  // these hold for every prefix of the input too.
  std::vector<std::vector<uint64_t>> bytes_after = std::vector<std::vector<uint64_t>>(10);
};

// Builds the model of the index for the input. With `stop_after_bytes` it
// stops at the first node whose taking brings the node bytes to that amount or
// beyond (that node is the last of `takes`), and leaves `shapes` empty.
ModelResult model_build(const Bytes& input, const Settings& settings, uint64_t stop_after_bytes = 0);

// Every counter of two builds agrees (W, D, A, reads, writes, used bytes, trees rooted).
void expect_same_counts(const KeyIndexStats& stats, const KeyIndexStats& expected);

// Returns the text with the number between `prefix` and `suffix` on its line replaced by "#".
std::string mask_number(std::string text, const std::string& prefix, const std::string& suffix);

}  // namespace tarvolisk::keyindex_test
