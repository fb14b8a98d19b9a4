// The two process-wide records: the configuration taken from the command line
// (RunSettings) and the state of the run that the key index, the match finder
// and the encoder read (RunState).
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

struct RunState {
  const uint8_t* source = nullptr;       // first byte of the input in memory
  uint64_t sourcesize = 0;               // input length in bytes
  const uint8_t* indexcursor = nullptr;  // first position the match finder has not swept
  int64_t starttime = 0;                 // calendar second at which the timed phase began
};

extern RunSettings run_settings;
extern RunState run_state;

// Decodes per timed batch in the decode benchmark: 64 with exactly two arguments, else 1.
extern int32_t trials;

// Exit statuses of the program.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 13;     // usage, driver, encoder and match-finder failures
constexpr int kExitIndexFailure = 7; // key index build failures (log, memory, swap file, pool)
constexpr int kExitLogFailure = 1;   // the results log cannot be opened

// Largest hash-pool size in bits that the key index accepts.
constexpr int32_t kMaxHashSize = 32;

}  // namespace tarvolisk
