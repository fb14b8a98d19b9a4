// Every token form in one description, and the exact rules of a token that the
// stream check, the checked decoder's careful loop and the tables of the fast
// loops are derived from. Included by the loops' headers inside their own
// translation units; everything is constexpr or inline.
// The format itself, with worked examples: docs/stream-format.md.
#pragma once

#include <cstdint>
#include <cstring>

#include "stream/decode.h"
#include "stream/token_format.h"

namespace tarvolisk::stream {

#define TARVOLISK_INLINE inline __attribute__((always_inline))

enum class TokenKind : uint8_t { literal_run, short_match, even_match, stride_match, match24, match18or28, match64 };

// How the reference decoder moves one unit (the fast loops move 32 bytes for
// every unit but a Match64's, and 64 for that).
enum class CopyPieces : uint8_t {
  literal8,      // the 8 stream bytes after the first byte, as one piece
  one16,         // one 16-byte piece
  two16,         // two 16-byte pieces
  eight_then16,  // one 8-byte piece, then one 16-byte piece
  four16,        // four 16-byte pieces
};

constexpr unsigned piece_bytes(CopyPieces p) {
  switch (p) {
    case CopyPieces::literal8: return 8;
    case CopyPieces::one16: return 16;
    case CopyPieces::two16: return 32;
    case CopyPieces::eight_then16: return 24;
    case CopyPieces::four16: return 64;
  }
  return 0;
}

// One token form. D is the field [offset_at * 8 + offset_shift, offset_at * 8 +
// offset_bytes * 8) of the token read as a little-endian number.
struct TokenShape {
  TokenKind kind = TokenKind::literal_run;
  unsigned bytes = 0;         // token length in the stream
  unsigned unit = 0;          // bytes one copy produces (literal count for a LiteralRun)
  unsigned offset_at = 0;     // first byte of the offset field
  unsigned offset_bytes = 0;  // bytes holding the offset field
  unsigned offset_shift = 0;  // field bits below the offset within those bytes
  bool literal = false;
  bool repeatable = false;
  CopyPieces pieces = CopyPieces::literal8;

  constexpr unsigned offset_start() const { return 8 * offset_at + offset_shift; }
  constexpr unsigned offset_bits() const { return literal ? 0 : 8 * (offset_at + offset_bytes) - offset_start(); }
};

// The token's shape from its first two bytes (the second only for 0x03).
constexpr TokenShape shape_of(uint8_t first, uint8_t second) {
  const unsigned low = first & 0xF;
  if (low == kNibbleHighDecides) {
    const unsigned h = first >> 4;
    if (h > 9) return {TokenKind::even_match, 4, 36 - 2 * h, 1, 3, 0, false, false, CopyPieces::one16};
    if (h >= 8) return {TokenKind::match64, 6, 64, 1, 5, 0, false, true, CopyPieces::four16};
    if (h != 0) return {TokenKind::literal_run, 1 + h, h, 0, 0, 0, true, false, CopyPieces::literal8};
    // Match18or28: the width code and the length select sit in the second byte.
    const unsigned w = second & 3;
    return {TokenKind::match18or28, 6 - w, (second & 4) ? 28u : 18u, 1, 5 - w, 3, false, true, CopyPieces::two16};
  }
  if (low == kNibbleStride) {
    const unsigned s = (first >> 6) & 1;
    return {TokenKind::stride_match, 3 - s, (first & 0x3Cu) >> 1, 0, 3 - s, 7, false, true, CopyPieces::two16};
  }
  if ((first & 3) != 0) {
    const unsigned c = first & 3;
    return {TokenKind::short_match, 4 - c, 16 - (first & 0xCu), 0, 4 - c, 4, false, false, CopyPieces::one16};
  }
  const unsigned d = (first >> 2) & 3;
  return {TokenKind::match24, 4 - d, 24, 0, 4 - d, 4, false, true, CopyPieces::eight_then16};
}

// Header bytes the encoder writes.
constexpr uint8_t literal_run_header(unsigned count) { return static_cast<uint8_t>((count << 4) | kNibbleHighDecides); }

// The first byte of a run of 7 literals, which data that does not compress
// writes back to back.
constexpr uint8_t kLongestLiteralRun = literal_run_header(kMaxLiteralRun);

// Little-endian number of `count` bytes at p.
constexpr uint64_t read_le(const uint8_t* p, unsigned count) {
  uint64_t v = 0;
  for (unsigned i = 0; i < count; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

// D of the token at p, by its shape.
constexpr uint64_t offset_of(const uint8_t* p, const TokenShape& t) {
  return read_le(p + t.offset_at, t.offset_bytes) >> t.offset_shift;
}

// ---- The table over all forms: margins derived from it ----

struct FormTable {
  TokenShape by_first[256];   // shapes by first byte (Match18or28's from a second byte of 0)
  TokenShape match18or28[8];  // Match18or28 by the low three bits of its second byte
  constexpr FormTable() : by_first{}, match18or28{} {
    for (unsigned b = 0; b < 256; ++b) by_first[b] = shape_of(static_cast<uint8_t>(b), 0);
    for (unsigned s = 0; s < 8; ++s) match18or28[s] = shape_of(kMatch18or28Byte, static_cast<uint8_t>(s));
  }
  template <class F>
  constexpr void each(F f) const {
    for (const TokenShape& t : by_first)
      if (t.kind != TokenKind::match18or28) f(t);
    for (const TokenShape& t : match18or28) f(t);
  }
};

inline constexpr FormTable kForms{};

// The longest token (a run of 7 literals), the largest unit, and the most output a single stream byte
// can stand for (a marker after a Match64: its unit), which bounds the decoded
// size of any stream at kMaxExpansion times its length.
constexpr unsigned longest_token() {
  unsigned n = 0;
  kForms.each([&](const TokenShape& t) { n = t.bytes > n ? t.bytes : n; });
  return n;
}
constexpr unsigned largest_unit() {
  unsigned n = 0;
  kForms.each([&](const TokenShape& t) { n = t.unit > n ? t.unit : n; });
  return n;
}
constexpr unsigned largest_repeatable_unit() {
  unsigned n = 0;
  kForms.each([&](const TokenShape& t) { n = t.repeatable && t.unit > n ? t.unit : n; });
  return n;
}
// Written past a unit by the reference decoder's pieces.
constexpr unsigned largest_overwrite() {
  unsigned n = 0;
  kForms.each([&](const TokenShape& t) {
    const unsigned w = piece_bytes(t.pieces) - t.unit;
    n = w > n ? w : n;
  });
  return n;
}
// Read past the stream by the reference decoder: a LiteralRun's 8-byte piece
// after its first byte, at the end of the stream.
constexpr unsigned largest_tail_read() {
  unsigned n = 0;
  kForms.each([&](const TokenShape& t) {
    const unsigned r = t.literal ? 1 + piece_bytes(t.pieces) - t.bytes : (t.bytes < 4 ? 4 - t.bytes : 0);
    n = r > n ? r : n;
  });
  return n;
}
// Read before a token by the wide-offset words: a 64-bit word that ends on
// the token's last byte.
constexpr unsigned largest_front_read() {
  unsigned n = 0;
  kForms.each([&](const TokenShape& t) {
    const bool wide = t.kind == TokenKind::match64 || t.kind == TokenKind::match18or28;
    const unsigned r = wide ? 8 - t.bytes : 0;
    n = r > n ? r : n;
  });
  return n;
}

constexpr unsigned kLongestToken = longest_token();
constexpr uint64_t kMaxExpansion = largest_repeatable_unit();

static_assert(kLongestToken == 8 && largest_unit() == 64 && kMaxExpansion == 64);
// Slack the trusted decoders need around their buffers (bytes): written past
// the decoded length, readable past the stream's end, readable before a
// token's first byte. decode_reference(): its pieces (26, 7, 5).
constexpr uint64_t kOutputSlack = largest_overwrite();
constexpr uint64_t kStreamTailSlack = largest_tail_read();
constexpr uint64_t kStreamFrontSlack = largest_front_read();

// decode_trusted(): its copies are 32 bytes wide whatever the unit (a LiteralRun
// of one byte moves 32 stream bytes to the output), so it writes up to 31
// bytes past the decoded length and reads up to 31 bytes past the stream.
constexpr unsigned smallest_unit() {
  unsigned n = 64;
  kForms.each([&](const TokenShape& t) { n = t.unit < n ? t.unit : n; });
  return n;
}
constexpr uint64_t kFastOutputSlack = 32 - smallest_unit();
constexpr uint64_t kFastStreamTailSlack = 1 + 32 - (1 + smallest_unit());
constexpr uint64_t kFastStreamFrontSlack = kStreamFrontSlack;

static_assert(kOutputSlack == 26 && kStreamTailSlack == 7 && kStreamFrontSlack == 5);
static_assert(kFastOutputSlack == 31 && kFastStreamTailSlack == 31 && kFastStreamFrontSlack == 5);
static_assert(kOutputSlack <= kBufferMargin && kFastOutputSlack <= kBufferMargin &&
                  kStreamTailSlack <= kBufferMargin && kFastStreamTailSlack <= kBufferMargin,
              "the program's buffers must cover both decoders' slack");
static_assert(kStreamFrontSlack <= kFrontPad && kFastStreamFrontSlack <= kFrontPad,
              "the front pad must cover both decoders' reads before a token");

// The first bytes named in token_format.h are the forms they name.
static_assert(shape_of(kMatch64Byte, 0).kind == TokenKind::match64 &&
              shape_of(kRepeatMarker, 0).kind == TokenKind::match64);
static_assert(shape_of(kMatch18or28Byte, 0).kind == TokenKind::match18or28);
static_assert(shape_of(literal_run_header(kMaxLiteralRun), 0).kind == TokenKind::literal_run &&
              shape_of(literal_run_header(kMaxLiteralRun), 0).unit == kMaxLiteralRun &&
              shape_of(literal_run_header(kMaxLiteralRun + 1), 0).kind != TokenKind::literal_run);

// ---- The worked examples of the format ----

namespace examples {

struct Example {
  uint8_t bytes[6];
  TokenKind kind;
  unsigned length, unit;
  uint64_t d;
};

constexpr TokenShape shape(const Example& e) { return shape_of(e.bytes[0], e.bytes[1]); }
constexpr bool holds(const Example& e) {
  const TokenShape t = shape(e);
  return t.kind == e.kind && t.bytes == e.length && t.unit == e.unit && (t.literal || offset_of(e.bytes, t) == e.d);
}

static_assert(holds({{0x33, 0x61, 0x62, 0x63}, TokenKind::literal_run, 4, 3, 0}));
static_assert(holds({{0x4F}, TokenKind::short_match, 1, 4, 4}));
static_assert(holds({{0xA3, 0x2C, 0x01, 0x00}, TokenKind::even_match, 4, 16, 300}));
static_assert(holds({{0x7C, 0x96}, TokenKind::stride_match, 2, 30, 300}));
static_assert(holds({{0xFC, 0x96}, TokenKind::stride_match, 2, 30, 301}));
static_assert(holds({{0x48, 0x06}, TokenKind::match24, 2, 24, 100}));
static_assert(holds({{0x03, 0x47, 0x1F}, TokenKind::match18or28, 3, 28, 1000}));
static_assert(holds({{0x93, 0x00, 0x00, 0x00, 0x00, 0x01}, TokenKind::match64, 6, 64, uint64_t{1} << 32}));
// 0x83 where no marker can stand opens a Match64 too.
static_assert(holds({{0x83, 0x00, 0x00, 0x00, 0x00, 0x01}, TokenKind::match64, 6, 64, uint64_t{1} << 32}));
static_assert(!shape_of(kRepeatMarker, 0).literal && shape_of(kMatch64Byte, 0).repeatable);

// Offset widths of the forms the encoder writes.
static_assert(shape_of(0x4F, 0).offset_bits() == 4 && shape_of(0x4E, 0).offset_bits() == 12 &&
              shape_of(0x4D, 0).offset_bits() == 20 && shape_of(0xA3, 0).offset_bits() == 24);
static_assert(shape_of(0x7C, 0).offset_bits() == 9 && shape_of(0x3C, 0).offset_bits() == 17);
static_assert(shape_of(0x08, 0).offset_bits() == 12 && shape_of(0x04, 0).offset_bits() == 20 &&
              shape_of(0x00, 0).offset_bits() == 28);
static_assert(shape_of(0x03, 3).offset_bits() == 13 && shape_of(0x03, 2).offset_bits() == 21 &&
              shape_of(0x03, 1).offset_bits() == 29 && shape_of(0x03, 0).offset_bits() == 37);
static_assert(shape_of(0x93, 0).offset_bits() == 40);

}  // namespace examples

// ---- Word loads and bit fields of the fast loops ----

TARVOLISK_INLINE uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A bit field packed as start | (count << 8), 1 <= count <= 64.
constexpr unsigned pack_field(unsigned start, unsigned count) { return start | (count << 8); }

// Bits [start, start + count) of v, field = pack_field(start, count).
template <bool kBmi>
TARVOLISK_INLINE uint64_t bit_field(uint64_t v, unsigned field) {
#ifdef __BMI__
  if constexpr (kBmi) return __builtin_ia32_bextr_u64(v, field);
#endif
  const unsigned count = field >> 8;
  return (v >> (field & 0xFF)) & (~uint64_t{0} >> (64 - count));
}

// A first byte's entry in the stream check's table (stream_check_loop.h),
// built from the forms above for what its common path takes; the decoder's
// loops have entries of their own (DecoderEntry, decode_fast_loop.h).
struct Entry {
  uint16_t offset_field;  // bit field of D in the token's 64-bit word (pack_field)
  uint16_t next_byte;     // bit field of the next token's first byte in the same word
  uint8_t len;            // token bytes
  uint8_t unit;           // bytes produced (the literal count of a LiteralRun)
  uint8_t literal;        // 1: a LiteralRun
  uint8_t repeatable;     // 1: a following 0x83 is a marker
};
static_assert(sizeof(Entry) == 8);

template <Entry (*kEntryFor)(unsigned)>
struct EntryTable {
  Entry e[256];
  constexpr EntryTable() : e{} {
    for (unsigned b = 0; b < 256; ++b) e[b] = kEntryFor(b);
  }
};

// The largest unit of the tokens that the fast loops' common paths take
// (every kind but Match18or28 and Match64); each such token is at most 7 bytes
// long, so the next first byte lies in its own 64-bit word.
constexpr unsigned kLargestCommonUnit = 30;
static_assert([] {
  for (unsigned b = 0; b < 256; ++b) {
    const TokenShape& t = kForms.by_first[b];
    if (t.kind == TokenKind::match18or28 || t.kind == TokenKind::match64 || b == literal_run_header(kMaxLiteralRun))
      continue;
    if (t.unit > kLargestCommonUnit || t.bytes > 7) return false;
  }
  return true;
}());

// Match18or28's unit by the low three bits of its second byte.
struct Unit18or28 {
  uint8_t u[8];
  constexpr Unit18or28() : u{} {
    for (unsigned s = 0; s < 8; ++s) u[s] = static_cast<uint8_t>(kForms.match18or28[s].unit);
  }
};
inline constexpr Unit18or28 kUnit18or28{};

// The Match18or28 offset: the 64-bit word that ends on the token's last byte
// (it starts w + 2 bytes before the token), shifted past the width code, the
// select bit and the bytes before the token.
TARVOLISK_INLINE uint64_t match18or28_offset(const uint8_t* token, uint32_t w) {
  return load64(token - w - 2) >> (8 * w + 27);
}
// The Match64 offset: the word that ends on the token's last byte.
TARVOLISK_INLINE uint64_t match64_offset(const uint8_t* token) { return load64(token - 2) >> 24; }

// ---- The exact rules of one token ----

struct ExactToken {
  uint64_t total = 0;    // bytes the token and its markers produce
  uint64_t d = 0;        // the offset (matches)
  uint64_t bytes = 0;    // stream bytes of the token and its markers
  bool literal = false;
};

// The token at pos with its markers, reading only [stream, stream + length):
// StreamError::none and the token in `t`, or the error it is refused for.
inline StreamError exact_token(const uint8_t* stream, uint64_t length, uint64_t max_output, uint64_t pos,
                               uint64_t out, ExactToken& t) {
  const uint64_t remaining = length - pos;
  const uint8_t first = stream[pos];
  // A Match18or28 needs its second byte to know its length.
  if (first == kMatch18or28Byte && remaining < 2) return StreamError::truncated_token;
  const TokenShape s = shape_of(first, first == kMatch18or28Byte ? stream[pos + 1] : 0);
  if (s.bytes > remaining) return StreamError::truncated_token;
  uint64_t total = s.unit;
  uint64_t markers = 0;
  t.literal = s.literal;
  t.d = 0;
  if (!s.literal) {
    const uint64_t d = offset_of(stream + pos, s);
    if (s.repeatable) {
      const uint64_t after = pos + s.bytes;
      while (after + markers < length && stream[after + markers] == kRepeatMarker) ++markers;
      total = uint64_t{s.unit} * (1 + markers);
    }
    if (d == 0) return StreamError::zero_offset;
    if (d > out) return StreamError::offset_before_start;
    if (d < total) return StreamError::offset_below_length;
    t.d = d;
  }
  if (total > max_output - out) return StreamError::output_too_large;
  t.total = total;
  t.bytes = s.bytes + markers;
  return StreamError::none;
}

}  // namespace tarvolisk::stream
