// The decoder of an earlier revision, built beside the current one for
// before/after figures in one process: configure with
// -DTARVOLISK_BENCH_BEFORE=<git revision> and bench/stream/CMakeLists.txt takes
// that revision's stream/ sources out of git and compiles them with the
// namespace tarvolisk renamed to tarvolisk_before. These declarations match
// that revision's stream/decode.h.
#pragma once

#include <cstdint>

#if TARVOLISK_BENCH_BEFORE
namespace tarvolisk_before::stream {

enum class FastLevel { sse3, sse3_bmi, avx_bmi };
enum class StreamError { none, truncated_token, zero_offset, offset_before_start, offset_below_length, output_too_large };
struct StreamCheck {
  StreamError error = StreamError::none;
  uint64_t decoded_size = 0;
  uint64_t offset = 0;
};

uint64_t decode_fast_at(FastLevel level, uint8_t* output, const uint8_t* stream, uint64_t length);
StreamCheck decode_checked_at(FastLevel level, uint8_t* output, uint64_t capacity, const uint8_t* stream,
                              uint64_t length, uint64_t max_output = UINT64_MAX);

}  // namespace tarvolisk_before::stream
#endif
