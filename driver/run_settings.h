// The driver's own records and figures: the exit statuses of the program and
// the decode benchmark's batch size. The configuration of a compression
// (RunSettings) belongs to the key index (keyindex/index_settings.h).
#pragma once

#include <cstdint>

#include "keyindex/index_settings.h"

namespace tarvolisk {

// Decodes per timed batch in the decode benchmark: 64 with exactly two arguments, else 1.
extern int32_t trials;

// Exit statuses of the program.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 13;     // usage, driver, encoder and match-finder failures
constexpr int kExitIndexFailure = 7; // key index build failures (log, memory, swap file, pool)
constexpr int kExitLogFailure = 1;   // the results log cannot be opened

}  // namespace tarvolisk
