// The program's entry: banner, usage, priority and affinity, run selection.
#pragma once

namespace tarvolisk {

// Runs the program with the process's arguments; returns the exit status.
int tarvolisk_main(int argc, char** argv);

}  // namespace tarvolisk
