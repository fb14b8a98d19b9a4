// The configuration of one key index: taken from the command line by the
// program and handed to the build; its key sizes are also the match finder's.
// (The library checks tarvolisk_index_settings against the same ranges.)
#pragma once

#include <cstdint>

#include "util/key_sizes.h"

namespace tarvolisk {

// The tree types: where the B-tree nodes live.
constexpr int32_t kTreeTypeInternal = 3;  // in one memory block
constexpr int32_t kTreeTypeExternal = 2;  // in the swap file

struct RunSettings {
  int32_t treesize = 5120;      // B-tree pool of the key index, in MiB
  int32_t hashsize = 24;        // bits of each key size's hash pool: 2^hashsize trees
  int32_t passhashsize = 24;    // hash bits handled by one build pass
  int32_t treetype = kTreeTypeInternal;
  int32_t keysizes[kKeySizeCount] = {4, 6, 8, 10, 12, 14, 16, 18, 36, 64};
};

// The build in 128 passes handles 7 hash bits fewer per pass (when there are
// more than 7): the pass bits that asks for.
constexpr int32_t kPassBitsFor128Passes = 7;
constexpr int32_t passhashsize_for_128_passes(int32_t hashsize) {
  return hashsize > kPassBitsFor128Passes ? hashsize - kPassBitsFor128Passes : hashsize;
}

// Largest hash-pool size in bits that the key index accepts.
constexpr int32_t kMaxHashSize = 32;

}  // namespace tarvolisk
