// The stream check: one walk over the tokens, no copying (its loop and the
// figures: stream/stream_check_loop.h).
//
// It reads only the bytes [stream, stream + length) and accepts a stream only if
// every token lies wholly inside it and every match copies bytes produced before
// the token: 1 <= D, D <= output position, T <= D, where T counts the token's
// repeat markers. For an accepted stream both decoders then stay inside their
// slack (decode_reference: kOutputSlack, kStreamTailSlack, kStreamFrontSlack;
// decode_trusted: the kFast... margins):
//   - stream reads: a token's word and decode_reference()'s 8-byte literal piece end at
//     most 7 bytes past the stream; decode_trusted() reads the 8 bytes after a
//     token's first byte (at most 8 past) and moves a LiteralRun as 32 bytes from
//     after its first byte (at most 31 past, for a run of one literal at the
//     end). decode_reference()'s wide-offset words begin at most 5 bytes before
//     a token, and in an accepted stream they never reach before the stream at all: the
//     first token is a LiteralRun (a match needs output before it), and the
//     18 bytes of output a Match18or28 needs take at least 7 stream bytes, the
//     64 of a Match64 more still, so the stream needs no front pad;
//   - output writes: a copy writes at most 32 bytes from the output position
//     (64 for Match64, exactly its unit), and every unit ends at or before the
//     decoded size: at most 32 - U past it, 26 for decode_reference() (U >= 6
//     where it writes 32), 31 for decode_trusted() (a LiteralRun of one);
//   - output reads: a copy reads from q - D, never before the output since
//     D <= q, and ends at most 32 - D <= 28 bytes past q, inside the bytes the
//     decoder may write.

#include "stream/stream_check_loop.h"

namespace tarvolisk::stream {

// The loop without BMI1 (check_stream_bmi(), stream_check_bmi.cpp, has BMI1);
// decode_fast.cpp's table of the instruction levels calls them.
StreamCheck check_stream_sse3(const uint8_t* stream, uint64_t length, uint64_t max_output) {
  return check_loop<false>(stream, length, max_output);
}

const char* stream_error_text(StreamError error) {
  switch (error) {
    case StreamError::none: return "no error";
    case StreamError::truncated_token: return "a token is cut off by the end of the stream";
    case StreamError::zero_offset: return "a match has offset 0";
    case StreamError::offset_before_start: return "a match reaches before the start of the output";
    case StreamError::offset_below_length: return "a match offset is smaller than the match length";
    case StreamError::output_too_large: return "the decoded size exceeds the limit";
  }
  return "unknown stream error";
}

}  // namespace tarvolisk::stream
