/*
 * Turns a RunStatus into what the user sees: a line on standard output and a number for the
 * process to end with. report_failure joins the two halves, printing first and then looking up the
 * status, and it returns that number instead of ending the process, so the caller must pass it on.
 * Both halves switch on the same failure value, so a new kind of failure needs a case in each.
 */
#include "driver/failure_exit.h"

#include <cstdio>

#include "driver/run_settings.h"
#include "encoder/progress.h"
#include "keyindex/key_tree.h"

namespace tarvolisk {

int failure_exit_status(const RunStatus& status) {
  switch (status.failure) {
    case RunFailure::none: return kExitOk;
    case RunFailure::too_deep:
    case RunFailure::graph_file: return kExitFailure;
    case RunFailure::memory:
    case RunFailure::pool_full:
    case RunFailure::key_size:
    case RunFailure::log_file:
    case RunFailure::swap_file:
    case RunFailure::swap_busy: return kExitIndexFailure;
  }
  // Reached only by a value that no case names; it then counts as a general failure, not as
  // success.
  return kExitFailure;
}

void print_failure(const RunStatus& status) {
  switch (status.failure) {
    case RunFailure::none:
      return;
    case RunFailure::memory:
      std::puts("\nGrimbolton: Needed memory allocation denied!\n");
      return;
    case RunFailure::pool_full:
      std::puts("\nGrimbolton: Failure! Increment 'Memory for B-trees'!");
      return;
    case RunFailure::key_size:
      // The meaning of `figure` depends on the failure: the rejected key size here, a byte offset
      // in the swap file case.
      std::printf("Grimbolton: Failure! Key size %d is outside 1..%d.\n", static_cast<int>(status.figure),
                  kMaxKeyBytes);
      return;
    case RunFailure::log_file:
      std::printf("Grimbolton: Can't open file %s.\n", "Grimbolton.LOG");
      return;
    case RunFailure::swap_file:
      // A null `action` means the file could not be created; otherwise it is the verb that
      // completes "Can't ... swap file".
      if (status.action == nullptr) {
        std::printf("Grimbolton: Can't create file '%s'.\n", kSwapFileName);
      } else {
        std::printf("\nGrimbolton: Failure! Can't %s swap file '%s' at offset %llu.\n", status.action, kSwapFileName,
                    static_cast<unsigned long long>(status.figure));
      }
      return;
    case RunFailure::swap_busy:
      std::printf("Grimbolton: Can't use file '%s': another run in this folder is using it.\n", kSwapFileName);
      return;
    case RunFailure::too_deep:
      std::puts("\nGrimbolton: Failure! 'B-tree order 3' simulated stack overflow!");
      return;
    case RunFailure::graph_file:
      std::printf("Tarvolisk: Can't write '%s' file.\n", kRatioGraphName);
      return;
  }
}

int report_failure(const RunStatus& status) {
  if (status.ok()) return kExitOk;
  print_failure(status);
  std::fflush(stdout);
  return failure_exit_status(status);
}

}  // namespace tarvolisk
