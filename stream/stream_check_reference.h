// The first stream check, one token at a time by plain field reads. Tests and
// benchmarks only: check_stream() must give exactly its results (error,
// decoded size, offset) for every input.
#pragma once

#include <cstdint>

#include "stream/decode.h"

namespace tarvolisk::stream {

StreamCheck reference_check_stream(const uint8_t* stream, uint64_t length, uint64_t max_output = UINT64_MAX);

}  // namespace tarvolisk::stream
