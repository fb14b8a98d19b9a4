// The first stream check: the shape of each token from its first bytes, its
// offset by a byte loop, its markers counted one by one. Kept as the reference
// that check_stream() is tested and measured against.
#include "stream/stream_check_reference.h"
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

StreamCheck reference_check_stream(const uint8_t* stream, uint64_t length, uint64_t max_output) {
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

}  // namespace tarvolisk::stream
