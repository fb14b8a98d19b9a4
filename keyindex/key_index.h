// The key index build used by the compress run, and its figures.
#pragma once

#include <cstdint>

namespace tarvolisk {

// Builds the key index over the whole input (run_settings gives hashsize,
// passhashsize, treesize, treetype and keysizes), printing its progress and
// report and appending to "Grimbolton.LOG" in the working directory (external
// mode also creates "Grimbolton_64bit.swp" there). Returns when the index
// exists (see keyindex/key_tree.h for how to use it); ends the process itself
// with status 7 or 13 on a failure. An index left by an earlier call is
// released first. run_reporting (driver/run_settings.h) can silence the build
// and its log, and turn its failures into a call of the caller's own.
void build_key_index(const uint8_t* input, uint64_t length);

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
KeyIndexStats key_index_stats();

// Frees the index (root table, memory pool), closes the swap file and the log,
// and clears the counters. A run never needs it (the index lives until the
// process ends); it lets one process build several indexes in turn, as the
// tests and the benchmark do.
void release_key_index();

}  // namespace tarvolisk
