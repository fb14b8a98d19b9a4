// How the program ends when the key index could not go on, or the ratio graph
// cannot be opened: the failure's message on standard output, then its status.
#pragma once

#include "util/run_status.h"

namespace tarvolisk {

// The exit status of a failure: 13 for a descent past the depth guard and for
// the ratio graph, 7 for every other failure of the key index.
int failure_exit_status(const RunStatus& status);

// Prints the failure's message (nothing for success).
void print_failure(const RunStatus& status);

// Prints the failure's message and returns its exit status; 0 for a success.
int report_failure(const RunStatus& status);

}  // namespace tarvolisk
