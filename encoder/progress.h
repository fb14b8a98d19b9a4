// The encoder's progress line and ratio graph.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "util/number_format.h"

namespace tarvolisk {

class Reporter;

struct EncoderCounters {
  int32_t full_runs = 0;
  int32_t tiny_matches = 0;
  int32_t six_byte_matches = 0;
  uint64_t matches16 = 0;
  uint64_t matches24 = 0;
  uint64_t matches48 = 0;
  uint64_t matches128plus = 0;
};

struct Progress {
  std::string line;               // this run's line of the ratio graph, handed over whole at the end
  int spinner = 0;                // index into the four spinner texts
  Reporter* reporter = nullptr;   // where the lines go
  int64_t starttime = 0;          // calendar second at which the pass began
  NumberText texts[5];            // the line's numbers
};

// The ratio graph's file name.
extern const char kRatioGraphName[];

// One progress line ("\r"), its ratio appended to the graph ("%.2f,"), spinner moved on.
void progress_step(Progress& progress, uint64_t pos, uint64_t out_len, uint64_t len, const EncoderCounters& counters);

// The final line ("\n", done 100, ETA 0.00) and the graph's final value ("%.2f\n").
void progress_final(Progress& progress, uint64_t pos, uint64_t out_len, uint64_t len, const EncoderCounters& counters);

// Compression ratio so far; 1.00 for an empty input (nothing read, nothing written).
double progress_ratio(uint64_t pos, uint64_t out_len);

}  // namespace tarvolisk
