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
//
// The walk: while at least 8 bytes remain, a token's 64-bit word is loaded and a
// 256-entry table indexed by its first byte gives the token length, the unit,
// the offset's bit field and the place of the next token's first byte in the
// same word (the common tokens are at most 7 bytes long, so none can be cut off
// there). All the tests of a common token are folded into one branch that is
// taken only for the rare first bytes (0x03, 0x73, 0x83, 0x93), a repeatable
// token followed by a marker, and a token that fails a test; that branch takes
// the one token by the exact field-by-field rules below (which also give the
// error), so the common path needs no exact classification. The last bytes of
// the stream go through the same exact rules.
#include "stream/decode.h"

#include <cstring>

#include "stream/token_format.h"

namespace tarvolisk::stream {

namespace {

// ---- The exact rules, one token at a time ----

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
constexpr TokenShape shape_of(uint8_t first, uint8_t second) {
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

// Takes the token at pos with its markers: moves pos and out past them, or
// returns false with the error in `error`.
bool exact_token(const uint8_t* stream, uint64_t length, uint64_t max_output, uint64_t& pos, uint64_t& out,
                 StreamCheck& error) {
  const uint64_t remaining = length - pos;
  const uint8_t first = stream[pos];
  // A Match18or28 needs its second byte to know its length.
  if (first == kMatch18or28Byte && remaining < 2) {
    error = {StreamError::truncated_token, 0, pos};
    return false;
  }
  const TokenShape t = shape_of(first, first == kMatch18or28Byte ? stream[pos + 1] : 0);
  if (t.bytes > remaining) {
    error = {StreamError::truncated_token, 0, pos};
    return false;
  }
  uint64_t total = t.unit;
  uint64_t markers = 0;
  if (!t.literal) {
    const uint64_t d = read_le(stream + pos + t.offset_at, t.offset_bytes) >> t.offset_shift;
    if (t.repeatable) {
      const uint64_t after = pos + t.bytes;
      while (after + markers < length && stream[after + markers] == kRepeatMarker) ++markers;
      total = uint64_t{t.unit} * (1 + markers);
    }
    StreamError e = StreamError::none;
    if (d == 0) {
      e = StreamError::zero_offset;
    } else if (d > out) {
      e = StreamError::offset_before_start;
    } else if (d < total) {
      e = StreamError::offset_below_length;
    }
    if (e != StreamError::none) {
      error = {e, 0, pos};
      return false;
    }
  }
  if (total > max_output - out) {
    error = {StreamError::output_too_large, 0, pos};
    return false;
  }
  out += total;
  pos += t.bytes + markers;
  return true;
}

// ---- The table of the common path ----

struct Entry {
  uint8_t left;        // D = (word << left) >> right; 0 for a LiteralRun
  uint8_t right;
  uint8_t next;        // bit position of the next token's first byte in the word
  uint8_t len;         // token bytes
  uint8_t unit;        // bytes produced
  uint8_t min_offset;  // smallest D the token may carry: its unit, 0 for a LiteralRun
  uint8_t rare;        // 1: the exact rules take it
  uint8_t repeatable;  // 1: a following 0x83 is a marker
};
static_assert(sizeof(Entry) == 8);

constexpr Entry entry_for(unsigned b) {
  const TokenShape t = shape_of(static_cast<uint8_t>(b), 0);
  Entry e{};
  e.rare = b == kMatch18or28Byte || b == 0x73 || (b & 0xEF) == 0x83;  // 0x03, 7 literals, Match64
  if (e.rare) {
    e.len = 1;
    e.left = 56, e.right = 63, e.next = 8;  // unused
    return e;
  }
  e.len = static_cast<uint8_t>(t.bytes);
  e.unit = static_cast<uint8_t>(t.unit);
  e.next = static_cast<uint8_t>(8 * t.bytes);
  e.repeatable = t.repeatable;
  if (t.literal) {
    // Bit 7 of a LiteralRun's first byte (0x13..0x63) is 0: D reads as 0.
    e.left = 56, e.right = 63;
    e.min_offset = 0;
  } else {
    // The field: bits [8 * offset_at + offset_shift, 8 * (offset_at + offset_bytes)).
    const unsigned top = 8 * (t.offset_at + t.offset_bytes);
    e.left = static_cast<uint8_t>(64 - top);
    e.right = static_cast<uint8_t>(64 - top + 8 * t.offset_at + t.offset_shift);
    e.min_offset = static_cast<uint8_t>(t.unit);
  }
  return e;
}

struct EntryTable {
  Entry e[256];
  constexpr EntryTable() : e{} {
    for (unsigned b = 0; b < 256; ++b) e[b] = entry_for(b);
  }
};

constexpr EntryTable kEntries{};

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

StreamCheck check_stream(const uint8_t* stream, uint64_t length, uint64_t max_output) {
  StreamCheck error;
  uint64_t pos = 0;
  uint64_t out = 0;
  uint64_t room = max_output;  // max_output - out
  if (length == 0) return error;

  unsigned b = stream[0];
  while (length - pos >= 8) {
    const uint64_t x = load64(stream + pos);
    const Entry e = kEntries.e[b];
    const uint64_t d = (x << e.left) >> e.right;
    const unsigned next = static_cast<unsigned>(x >> e.next) & 0xFF;
    const uint64_t unit = e.unit;
    // Any of these sends the token to the exact rules: a rare first byte, a
    // marker after it, D < T (so D = 0 too), D > produced, output above the limit.
    const uint64_t odd = uint64_t{e.rare} | (uint64_t{e.repeatable} & (next == kRepeatMarker)) |
                         (d < e.min_offset) | (d > out) | (unit > room);
    if (__builtin_expect(odd != 0, 0)) {
      if (b == 0x73) {
        // Runs of 7 literals, back to back in data that does not compress.
        do {
          if (room < 7) {
            error = {StreamError::output_too_large, 0, pos};
            return error;
          }
          pos += 8;
          out += 7;
          room -= 7;
        } while (length - pos >= 8 && stream[pos] == 0x73);
      } else {
        if (!exact_token(stream, length, max_output, pos, out, error)) return error;
        room = max_output - out;
      }
      if (pos >= length) break;
      b = stream[pos];
      continue;
    }
    out += unit;
    room -= unit;
    pos += e.len;
    b = next;
  }
  while (pos < length) {
    if (!exact_token(stream, length, max_output, pos, out, error)) return error;
  }
  error.decoded_size = out;
  return error;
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
