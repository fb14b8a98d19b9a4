// The decoder and the stream check.
//
// decode() is the fast, unchecked loop: it trusts the stream. Its buffers need
// kOutputSlack writable bytes after the decoded length, kStreamTailSlack readable
// bytes after the stream and kStreamFrontSlack readable bytes before it.
//
// decode_fast() decodes the same streams to the same bytes, faster, with wider
// slack.
//
// decode_checked() is the same loop as decode_fast() compiled with its checks:
// it refuses exactly what check_stream() refuses and touches only the buffers
// it is given. Every stream from outside is decoded by it.
//
// check_stream() walks the tokens once without copying and accepts exactly the
// streams inside the format; it gives the exact decoded size. For an accepted
// stream both trusted decoders stay inside their buffers' slack.
#pragma once

#include <cstdint>

namespace tarvolisk::stream {

uint64_t decode(uint8_t* output, const uint8_t* stream, uint64_t length);

// The same decoding, faster; for every stream that check_stream() accepts it
// gives the same output bytes and return value as decode(). Its buffers need
// kFastOutputSlack, kFastStreamTailSlack and kFastStreamFrontSlack bytes. Its
// tricks and the figures for each: stream/decode_fast_loop.h.
uint64_t decode_fast(uint8_t* output, const uint8_t* stream, uint64_t length);

// The instruction levels decode_fast() is built for; it runs the highest that
// the processor has. All give the same results.
enum class FastLevel {
  sse3,      // every processor the program runs on
  sse3_bmi,  // BMI1: offsets and next-token bytes by one BEXTR each
  avx_bmi,   // and AVX: one 32-byte move per copy
};

// The level decode_fast() uses on this processor.
FastLevel fast_level();

// decode_fast() at a given level, no higher than fast_level(); for tests and
// benchmarks that cover every level.
uint64_t decode_fast_at(FastLevel level, uint8_t* output, const uint8_t* stream, uint64_t length);

enum class StreamError {
  none,
  truncated_token,     // a token cut off by the end of the stream
  zero_offset,         // a match with offset 0
  offset_before_start, // a match reaching before the start of the output
  offset_below_length, // offset smaller than the copy's total length
  output_too_large,    // the decoded size exceeds the given limit
};

struct StreamCheck {
  StreamError error = StreamError::none;
  uint64_t decoded_size = 0;  // exact decoded size when error == none
  uint64_t offset = 0;        // stream offset of the offending token otherwise
};

// Checks a whole stream; decoded sizes above max_output are refused.
StreamCheck check_stream(const uint8_t* stream, uint64_t length, uint64_t max_output = UINT64_MAX);

// Checked decoding in one pass: reads only [stream, stream + length), writes
// only [output, output + capacity). Gives exactly what
// check_stream(stream, length, min(capacity, max_output)) gives (error, offset,
// decoded size); on success the output holds the decoded bytes, and bytes
// after them up to capacity may have been overwritten. On refusal the contents
// of the whole output buffer are unspecified. No slack is needed on either
// buffer.
StreamCheck decode_checked(uint8_t* output, uint64_t capacity, const uint8_t* stream, uint64_t length,
                           uint64_t max_output = UINT64_MAX);

// decode_checked() at a given level, no higher than fast_level().
StreamCheck decode_checked_at(FastLevel level, uint8_t* output, uint64_t capacity, const uint8_t* stream,
                              uint64_t length, uint64_t max_output = UINT64_MAX);

// A short English description of an error, for messages.
const char* stream_error_text(StreamError error);

}  // namespace tarvolisk::stream
