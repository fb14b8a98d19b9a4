// The tvk command: lz4's and zstd's conventions over .tvk frames.
#pragma once

namespace tvk {

// Runs the command with the process's arguments; returns the exit status
// (0: everything done, 1: any failure).
int run_command(int argc, char** argv);

}  // namespace tvk
