// How the program ends when the key index, the match finder or the encoder
// could not go on: the failure's message on standard output, then its status.
#pragma once

#include "util/run_status.h"

namespace tarvolisk {

// The exit status of a failure: 13 for a descent past the depth guard and for
// the ratio graph, 7 for every other failure of the key index.
int failure_exit_status(const RunStatus& status);

// Prints the failure's message (nothing for success).
void print_failure(const RunStatus& status);

// Returns when `status` is a success; otherwise prints its message and ends
// the process with its status.
void exit_on_failure(const RunStatus& status);

}  // namespace tarvolisk
