// "Tarvolisk.LOG": one fixed-width row of figures per compress run.
#pragma once

#include <cstdint>
#include <string>

namespace tarvolisk {

struct ResultsRow {
  uint64_t length = 0;         // input size
  uint32_t hash = 0;           // input hash
  uint64_t csize = 0;          // Tarvolisk stream size
  uint64_t rate = 0;           // Tarvolisk decode rate, 2^20 bytes per second
  uint64_t csize2 = 0;         // LZSSE2 stream size
  uint64_t rate2 = 0;          // LZSSE2 decode rate
  std::string name;            // input name as typed
};

extern const char kResultsLogName[];

// Appends the row (and the header to a new or empty file). Returns false when the
// file cannot be opened; `write_failed` tells a failed write or close apart, after
// which the file is cut back to the length it had.
bool append_results_row(const ResultsRow& row, bool& write_failed);

}  // namespace tarvolisk
