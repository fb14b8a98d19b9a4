// The configuration of one key index: taken from the command line by the
// program, from tarvolisk_index_settings by the library, and handed to the
// build (and, through the built index, to the match finder).
#pragma once

#include <cstdint>

namespace tarvolisk {

constexpr int kKeySizeCount = 10;

struct RunSettings {
  int32_t treesize = 5120;      // B-tree pool of the key index, in MiB
  int32_t hashsize = 24;        // bits of each key size's hash pool: 2^hashsize trees
  int32_t passhashsize = 24;    // hash bits handled by one build pass
  int32_t treetype = 3;         // 3 internal (memory), 2 external (swap file)
  int32_t keysizes[kKeySizeCount] = {4, 6, 8, 10, 12, 14, 16, 18, 36, 64};
};

// Largest hash-pool size in bits that the key index accepts.
constexpr int32_t kMaxHashSize = 32;

}  // namespace tarvolisk
