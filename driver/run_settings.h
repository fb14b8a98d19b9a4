// The exit statuses of the program. The configuration of a compression
// (RunSettings) belongs to the key index (keyindex/index_settings.h), the
// decode benchmark's batch size to its plan (driver/decode_benchmark.h).
#pragma once

#include <cstdint>

#include "keyindex/index_settings.h"

namespace tarvolisk {

// Exit statuses of the program.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 13;     // usage, driver, encoder and match-finder failures
constexpr int kExitIndexFailure = 7; // key index build failures (log, memory, swap file, pool)
constexpr int kExitLogFailure = 1;   // the results log cannot be opened

}  // namespace tarvolisk
