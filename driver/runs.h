// The runs of the program, started by the entry once the input is open.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "keyindex/index_settings.h"

namespace tarvolisk {

struct RunRequest {
  std::FILE* input = nullptr;  // the open input file
  uint64_t length = 0;         // its size
  int argument_count = 0;      // arguments, not counting the program name
  std::string infile;          // the input name as typed
  RunSettings settings;        // the key index's settings (built in, or the five-argument form's)
};

// Compresses a plain file; returns the exit status (after the failure's message).
int compress_run(const RunRequest& request);

// Expands a compressed file (with the decode benchmark for two arguments);
// returns the exit status (after the failure's message).
int decompress_run(const RunRequest& request);

}  // namespace tarvolisk
