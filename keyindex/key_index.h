// The key index build used by the compress run, and its figures.
#pragma once

#include <cstdint>

#include "keyindex/index_settings.h"
#include "keyindex/key_tree.h"
#include "util/run_status.h"

namespace tarvolisk {

class Reporter;

// The key index's log, kept by the reporter.
constexpr char kIndexLogName[] = "Grimbolton.LOG";

// Builds the key index over the whole input into `index` (settings gives
// hashsize, passhashsize, treesize, treetype and keysizes), printing its
// progress and report through `reporter` and handing it the blocks of its log
// "Grimbolton.LOG" (external mode also creates "Grimbolton_64bit.swp" in the
// working directory). On success the index
// exists (see keyindex/key_tree.h for how to use it). A failure is returned
// after the lines that come before it (the log's failure block among them);
// its own message is the caller's. An index left in `index` by an earlier
// call is released first. A reporter that is not active makes the build
// silent and keeps no log.
[[nodiscard]] RunStatus build_key_index(KeyIndex& index, const RunSettings& settings, const uint8_t* input,
                                        uint64_t length, Reporter& reporter);

// Counters of the latest build.
struct KeyIndexStats {
  uint64_t words = 0;       // W: key positions examined, once per pass
  uint64_t distinct = 0;    // D: keys inserted
  uint64_t attempts = 0;    // A: key comparisons beyond the first of each descent
  uint64_t reads = 0;       // external mode: node reads
  uint64_t writes = 0;      // external mode: node, slot and child writes
  uint64_t used_bytes = 0;  // bytes of the pool taken by nodes
  uint64_t rooted = 0;      // non-empty trees over all ten hash pools
};
KeyIndexStats key_index_stats(const KeyIndex& index);

// Frees the index (root table, memory pool), closes the swap file and the log,
// and clears the counters. The index's destructor does the same; this lets
// one KeyIndex hold several indexes in turn, as the tests and the benchmark do.
void release_key_index(KeyIndex& index);

}  // namespace tarvolisk
