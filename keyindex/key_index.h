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
//
// With one pass, a large external-mode build inserts each key size's keys in
// groups of trees (the trees whose slots share their top bits), one group
// after the other, each group's keys in input order: every tree receives the
// same keys in the same order as in one sweep of the input, so its shape and
// every count and figure are the same; only the places of the nodes in the
// pool differ. Each group's nodes then lie together in the pool, so that the
// swap file's pages in use at once fit in memory. A full pool or a descent
// too deep in a grouped key size undoes it and inserts it again in input
// order, where it fails where it would have without groups.
struct BuildLayout {
  static constexpr int32_t kChoose = -1;
  // log2 of the groups per key size, or kChoose: from the nodes a key size
  // may take and the memory free (1 group for small inputs, in internal mode
  // and with more than one pass).
  int32_t group_bits = kChoose;
  // External mode: the memory that the nodes of a key size (a group) may be
  // built in before they are written into the swap file at once, or
  // kFromSystem: what the system has free. 0 builds every node in the file.
  static constexpr uint64_t kFromSystem = UINT64_MAX;
  uint64_t window_memory = kFromSystem;
  // Those stretches written past the file cache, where the system can.
  bool uncached_writes = true;
};
[[nodiscard]] RunStatus build_key_index(KeyIndex& index, const RunSettings& settings, const uint8_t* input,
                                        uint64_t length, Reporter& reporter, const BuildLayout& layout = {});

// The groups a build chooses (log2) for a key size of `positions` keys of n
// bytes, with `pool_free` bytes left in the pool, H = `hashsize`, entries of
// `position_bytes` in the order of positions, and `memory_free` bytes of
// memory: enough that the nodes the key size may take (one per key at most,
// and no more than the pool's free bytes) span no more than a part of the
// memory each, between 64 MiB and 1 GiB; no more than 2^H or 4,096 groups;
// one group (0) when the order of positions would take more than a quarter
// of the memory free.
int32_t chosen_group_bits(uint64_t positions, int n, uint64_t pool_free, int32_t hashsize, uint64_t position_bytes,
                          uint64_t memory_free);

// Counters of the latest build.
struct KeyIndexStats {
  uint64_t words = 0;       // W: key positions examined, once per pass
  uint64_t distinct = 0;    // D: keys inserted
  uint64_t attempts = 0;    // A: key comparisons beyond the first of each descent
  uint64_t reads = 0;       // external mode: node reads
  uint64_t writes = 0;      // external mode: node, slot and child writes
  uint64_t used_bytes = 0;  // bytes of the pool taken by nodes
  uint64_t rooted = 0;      // non-empty trees over all ten hash pools
  int32_t group_bits[kKeySizeCount] = {};  // log2 of the groups each key size was inserted in
  uint64_t windows = 0;     // external mode: stretches of nodes built in memory, then written at once
  uint64_t uncached_bytes = 0;  // of those, the bytes written past the file cache
};
KeyIndexStats key_index_stats(const KeyIndex& index);

// Frees the index (root table, memory pool), closes the swap file and the log,
// and clears the counters. The index's destructor does the same; this lets
// one KeyIndex hold several indexes in turn, as the tests and the benchmark do.
void release_key_index(KeyIndex& index);

// Frees the index's memory (root table, memory pool, the swap file's mapping)
// but keeps the swap file open, and with it its lock, so that another run in
// the same folder still finds the file in use; release_key_index (or the
// index's destructor) closes it.
void release_key_memory(KeyIndex& index);

}  // namespace tarvolisk
