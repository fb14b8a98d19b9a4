// The decoder and the stream check.
//
// decode_trusted() trusts the stream: for the program's own streams, which it
// made and checked. Its buffers need kFastOutputSlack writable bytes after the
// decoded length and kFastStreamTailSlack readable bytes after the stream (and
// kFastStreamFrontSlack before it, which it does not use today).
//
// decode_checked() is the same loop with its checks: it refuses exactly what
// check_stream() refuses and touches only the buffers it is given. Every stream
// from outside is decoded by it.
//
// check_stream() walks the tokens once without copying and accepts exactly the
// streams inside the format; it gives the exact decoded size. For an accepted
// stream decode_trusted() stays inside its buffers' slack.
//
// The loops: stream/decode_fast_loop.h; the plain reference decoder that they
// are tested against, decode_reference(): stream/reference.h.
#pragma once

#include <cstdint>

namespace tarvolisk::stream {

// Decodes [stream, stream + length) into output; returns the decoded size.
uint64_t decode_trusted(uint8_t* output, const uint8_t* stream, uint64_t length);

// The instruction levels the loops are built for; the calls run the highest
// that the processor has. All give the same results.
enum class FastLevel {
  sse3,      // every processor the program runs on
  sse3_bmi,  // BMI1: offsets and next-token bytes by one BEXTR each
  avx_bmi,   // and AVX: one 32-byte move per copy
};

// The level the calls use on this processor.
FastLevel fast_level();

// decode_trusted() at a given level, no higher than fast_level(); for tests and
// benchmarks that cover every level.
uint64_t decode_trusted_at(FastLevel level, uint8_t* output, const uint8_t* stream, uint64_t length);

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

// check_stream() at a given level, no higher than fast_level() (sse3: the loop
// without BMI1), so that tests and benchmarks cover both loops.
StreamCheck check_stream_at(FastLevel level, const uint8_t* stream, uint64_t length, uint64_t max_output);

// A short English description of an error, for messages.
const char* stream_error_text(StreamError error);

}  // namespace tarvolisk::stream
