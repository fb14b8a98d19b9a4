// The stream check: one walk over the tokens, no copying.
//
// It reads only the bytes [stream, stream + length) and accepts a stream only if
// every token lies wholly inside it and every match copies bytes produced before
// the token: 1 <= D, D <= output position, T <= D, where T counts the token's
// repeat markers. For an accepted stream both decoders then stay inside their
// slack (decode: kOutputSlack, kStreamTailSlack, kStreamFrontSlack; decode_fast:
// the kFast... margins):
//   - stream reads: a token's word and decode()'s 8-byte literal piece end at
//     most 7 bytes past the stream; decode_fast() reads the 8 bytes after a
//     token's first byte (at most 8 past) and moves a LiteralRun as 32 bytes from
//     after its first byte (at most 31 past, for a run of one literal at the
//     end). The wide-offset words begin at most 5 bytes before a token, and
//     in an accepted stream they never reach before the stream at all: the
//     first token is a LiteralRun (a match needs output before it), and the
//     18 bytes of output a Match18or28 needs take at least 7 stream bytes, the
//     64 of a Match64 more still, so the stream needs no front pad;
//   - output writes: a copy writes at most 32 bytes from the output position
//     (64 for Match64, exactly its unit), and every unit ends at or before the
//     decoded size: at most 32 - U past it, 26 for decode() (U >= 6 where it
//     writes 32), 31 for decode_fast() (a LiteralRun of one);
//   - output reads: a copy reads from q - D, never before the output since
//     D <= q, and ends at most 32 - D <= 28 bytes past q, inside the bytes the
//     decoder may write.
#include "stream/decode.h"
#include "stream/token_format.h"

namespace tarvolisk::stream {

namespace {

// Little-endian number of `count` bytes at p.
uint64_t read_le(const uint8_t* p, unsigned count) {
  uint64_t v = 0;
  for (unsigned i = 0; i < count; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

struct TokenShape {
  unsigned bytes = 0;       // token length in the stream
  unsigned unit = 0;        // bytes one copy produces (literal count for a LiteralRun)
  unsigned offset_at = 0;   // first byte of the offset field
  unsigned offset_bytes = 0;
  unsigned offset_shift = 0;  // field bits below the offset within those bytes
  bool literal = false;
  bool repeatable = false;
};

// The token's shape from its first two bytes (the second only for 0x03).
TokenShape shape_of(uint8_t first, uint8_t second) {
  TokenShape t;
  const unsigned low = first & 0xF;
  if (low == 0x3) {
    const unsigned h = first >> 4;
    if (h > 9) {  // EvenMatch
      t = {4, 36 - 2 * h, 1, 3, 0, false, false};
    } else if (h >= 8) {  // Match64
      t = {6, 64, 1, 5, 0, false, true};
    } else if (h != 0) {  // LiteralRun
      t = {1 + h, h, 0, 0, 0, true, false};
    } else {  // Match18or28: the width code sits in the second byte
      const unsigned w = second & 3;
      t = {6 - w, (second & 4) ? 28u : 18u, 1, 5 - w, 3, false, true};
    }
  } else if (low == 0xC) {  // StrideMatch
    const unsigned s = (first >> 6) & 1;
    t = {3 - s, (first & 0x3Cu) >> 1, 0, 3 - s, 7, false, true};
  } else if ((first & 3) != 0) {  // ShortMatch
    const unsigned c = first & 3;
    t = {4 - c, 16 - (first & 0xCu), 0, 4 - c, 4, false, false};
  } else {  // Match24
    const unsigned d = (first >> 2) & 3;
    t = {4 - d, 24, 0, 4 - d, 4, false, true};
  }
  return t;
}

}  // namespace

StreamCheck check_stream(const uint8_t* stream, uint64_t length, uint64_t max_output) {
  StreamCheck result;
  uint64_t pos = 0;
  uint64_t out = 0;

  while (pos < length) {
    const uint64_t remaining = length - pos;
    const uint8_t first = stream[pos];
    // A Match18or28 needs its second byte to know its length.
    if (first == kMatch18or28Byte && remaining < 2) return {StreamError::truncated_token, 0, pos};
    const TokenShape t = shape_of(first, first == kMatch18or28Byte ? stream[pos + 1] : 0);
    if (t.bytes > remaining) return {StreamError::truncated_token, 0, pos};

    uint64_t total = t.unit;
    uint64_t markers = 0;
    if (!t.literal) {
      const uint64_t d = read_le(stream + pos + t.offset_at, t.offset_bytes) >> t.offset_shift;
      if (t.repeatable) {
        while (pos + t.bytes + markers < length && stream[pos + t.bytes + markers] == kRepeatMarker) ++markers;
        total = uint64_t{t.unit} * (1 + markers);
      }
      if (d == 0) return {StreamError::zero_offset, 0, pos};
      if (d > out) return {StreamError::offset_before_start, 0, pos};
      if (d < total) return {StreamError::offset_below_length, 0, pos};
    }
    if (total > max_output - out) return {StreamError::output_too_large, 0, pos};
    out += total;
    pos += t.bytes + markers;
  }
  result.decoded_size = out;
  return result;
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
