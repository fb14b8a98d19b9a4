// "Tarvolisk.LOG": one fixed-width row of figures per compress run.
#pragma once

#include <cstdint>
#include <functional>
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

// Appends the row (and the header to a new or empty file) in one write, under
// the log's lock, which other runs' appends wait for. Returns false when the
// file cannot be opened; `write_failed` tells a failed write apart, after which
// this row's bytes are taken out again. `then`, if given, runs after the row is
// written with the lock still held; when it returns false the row is taken
// back, which nothing can prevent then, since no other run appends meanwhile.
bool append_results_row(const ResultsRow& row, bool& write_failed, const std::function<bool()>& then = nullptr);

}  // namespace tarvolisk
