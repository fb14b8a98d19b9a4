// The process-wide records: the configuration taken from the command line
// (RunSettings), the state of the run that the key index, the match finder
// and the encoder read (RunState), and how they report (RunReporting).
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

// The failures that end a run inside the key index and the encoder.
enum class RunFailure {
  memory,      // memory for the hash roots or the B-tree pool was refused
  pool_full,   // the B-tree pool cannot take another node
  key_size,    // a key size outside 1..64
  log_file,    // "Grimbolton.LOG" cannot be opened
  swap_file,   // the swap file cannot be created, positioned, read or written
  too_deep,    // a B-tree descent beyond the depth guard
  graph_file,  // the ratio graph cannot be opened
};

// How the key index, the match finder and the encoder report. The program keeps
// the defaults: progress lines and reports on standard output, the key index's
// log and the ratio graph in the working directory, and a failure prints its
// message and ends the process with its status (7 or 13).
// A caller that embeds the encoder (the library API) instead sets
//   - quiet: nothing is printed and neither "Grimbolton.LOG" nor the ratio
//     graph is opened (internal mode only: external mode still makes its swap
//     file and prints its swap-file lines);
//   - on_failure: called first on every failure above, before any message; it
//     must not return (the API throws a C++ exception from it and catches it
//     at its boundary). If it returns, the message and the exit follow as usual.
struct RunReporting {
  bool quiet = false;
  void (*on_failure)(RunFailure failure) = nullptr;
};

extern RunSettings run_settings;
extern RunState run_state;
extern RunReporting run_reporting;

// Hands a failure to run_reporting.on_failure, when one is set.
inline void report_failure(RunFailure failure) {
  if (run_reporting.on_failure != nullptr) run_reporting.on_failure(failure);
}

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
