// The first stream check: the shape of each token from its first bytes, its
// offset by a byte loop, its markers counted one by one. Kept as the reference
// that check_stream() is tested and measured against.
#include "stream/reference.h"
#include "stream/token_table.h"
#include "stream/token_format.h"

namespace tarvolisk::stream {

namespace {

// The token shapes (read_le, TokenShape, shape_of) are the fast loop's own.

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
