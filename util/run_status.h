// How the key index, the match finder and the encoder end when they cannot go
// on: a value that each of them returns to its caller, up to the driver (which
// turns it into its message and exit status) or the library (which turns it
// into a result code). Nothing below the driver ends the process.
#pragma once

#include <cstdint>

namespace tarvolisk {

enum class RunFailure : uint8_t {
  none,        // no failure: the work is done
  memory,      // memory for the hash roots or the B-tree pool was refused
  pool_full,   // the B-tree pool cannot take another node
  key_size,    // a key size outside 1..64
  log_file,    // "Grimbolton.LOG" cannot be opened
  swap_file,   // the swap file cannot be created, positioned, read or written
  swap_busy,   // another run in the same folder holds the swap file
  too_deep,    // a B-tree descent beyond the depth guard
  graph_file,  // the ratio graph cannot be opened
};

// A failure with what its message needs. `action` and `figure`:
//   swap_file: the action that failed ("read", "write", "position in") and the
//              offset in the file; action nullptr: the file could not be created;
//   key_size:  figure is the key size that was refused.
struct [[nodiscard]] RunStatus {
  RunFailure failure = RunFailure::none;
  const char* action = nullptr;
  uint64_t figure = 0;

  bool ok() const { return failure == RunFailure::none; }
};

inline RunStatus run_ok() { return RunStatus{}; }
inline RunStatus run_failed(RunFailure failure, const char* action = nullptr, uint64_t figure = 0) {
  return RunStatus{failure, action, figure};
}

}  // namespace tarvolisk

// Returns the status of `expression` from the enclosing function when it is a failure.
#define TARVOLISK_TRY(expression)                                  \
  do {                                                             \
    const ::tarvolisk::RunStatus tarvolisk_status_ = (expression); \
    if (!tarvolisk_status_.ok()) return tarvolisk_status_;         \
  } while (0)
