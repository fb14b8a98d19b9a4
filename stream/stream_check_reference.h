// For tests and benchmarks only.
//
// The first stream check, one token at a time by plain field reads:
// check_stream() must give exactly its results (error, decoded size, offset)
// for every input.
#pragma once

#include <cstdint>

#include "stream/decode.h"

namespace tarvolisk::stream {

StreamCheck reference_check_stream(const uint8_t* stream, uint64_t length, uint64_t max_output = UINT64_MAX);

// check_stream() at a given level, no higher than fast_level() (sse3: the loop
// without BMI1), so that tests and benchmarks cover both loops.
StreamCheck check_stream_at(FastLevel level, const uint8_t* stream, uint64_t length, uint64_t max_output);

}  // namespace tarvolisk::stream
