// The reference decoder: one branch per token kind, fixed-width copies.
//
// Every token is read as one unaligned 32-bit word; its fields come from that
// word by masks and shifts, the masks being all-ones words shifted right by a
// multiple of 8 that the token itself gives, so no field reaches into the next
// token. The two wide offsets (Match64, Match18or28) come from one unaligned
// 64-bit word that ends on the token's last byte and begins up to 5 bytes before
// the token. Copies move 16-byte pieces with LDDQU loads and unaligned stores,
// each piece read whole before it is written, pieces in ascending order; bytes
// written past a unit are scratch for later tokens.
//
// The marker test after a repeatable token also stops at the end of the stream:
// a byte 0x83 lying in the slack after the last token is not part of the stream
// and must not produce another copy.
#include "stream/reference.h"

#include <pmmintrin.h>

#include <bit>
#include <cstring>

#include "stream/token_format.h"
#include "stream/token_table.h"
#include "stream/vector_load.h"

namespace tarvolisk::stream {

static_assert(std::endian::native == std::endian::little, "the token fields are little-endian");

namespace {

inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, sizeof v); }

// One 16-byte piece: read whole, then written.
inline void piece16(uint8_t* dst, const uint8_t* src) {
  const __m128i v = load16(src);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
}

inline void copy32(uint8_t* dst, const uint8_t* src) {
  piece16(dst, src);
  piece16(dst + 16, src + 16);
}

inline void copy64(uint8_t* dst, const uint8_t* src) {
  piece16(dst, src);
  piece16(dst + 16, src + 16);
  piece16(dst + 32, src + 32);
  piece16(dst + 48, src + 48);
}

// Match24: one 8-byte piece, then one 16-byte piece.
inline void copy24(uint8_t* dst, const uint8_t* src) {
  store64(dst, load64(src));
  piece16(dst + 8, src + 8);
}

// A repeatable token's copy of `unit` bytes from distance d, then one more copy
// for each repeat marker that follows it; each copy starts where the last ended.
template <class Copy>
inline void copy_repeated(uint8_t*& q, const uint8_t*& p, const uint8_t* end, uint64_t d, uint32_t unit,
                          Copy copy) {
  copy(q, q - d);
  q += unit;
  while (p < end && *p == kRepeatMarker) {
    ++p;
    copy(q, q - d);
    q += unit;
  }
}

// The dispatch, in its order, on the token's first 32-bit word: the kind, the
// token length and the unit, by the bit tests of the loop below. It is held
// against the one description of the forms for every first byte (and every
// second byte of a Match18or28) at compile time.
struct Dispatched {
  TokenKind kind;
  uint32_t bytes;
  uint32_t unit;
};

constexpr Dispatched dispatch(uint32_t x) {
  if ((x & 0xF) == kNibbleHighDecides) {
    const uint32_t h = (x & 0xFF) >> 4;
    if (h > 9) return {TokenKind::even_match, 4, 36 - 2 * h};
    if (h >= 8) return {TokenKind::match64, 6, 64};
    if (h != 0) return {TokenKind::literal_run, h + 1, h};
    const uint32_t w = (x >> 8) & 3;
    return {TokenKind::match18or28, 6 - w, kUnit18or28.u[(x >> 8) & 7]};
  }
  if ((x & 0xF) == kNibbleStride) return {TokenKind::stride_match, 3 - ((x >> 6) & 1), (x & 0x3C) >> 1};
  if ((x & 3) != 0) return {TokenKind::short_match, 4 - (x & 3), 16 - (x & 0xC)};
  return {TokenKind::match24, 4 - ((x >> 2) & 3), 24};
}

static_assert([] {
  for (uint32_t b = 0; b < 256; ++b) {
    for (uint32_t second = 0; second < (b == kMatch18or28Byte ? 256u : 1u); ++second) {
      const Dispatched d = dispatch(b | (second << 8));
      const TokenShape t = shape_of(static_cast<uint8_t>(b), static_cast<uint8_t>(second));
      if (d.kind != t.kind || d.bytes != t.bytes || d.unit != t.unit) return false;
    }
  }
  return true;
}());

}  // namespace

uint64_t decode_reference(uint8_t* output, const uint8_t* stream, uint64_t length) {
  const uint8_t* p = stream;
  const uint8_t* const end = stream + length;
  uint8_t* q = output;

  while (p < end) {
    const uint32_t x = load32(p);
    const Dispatched t = dispatch(x);
    switch (t.kind) {
      case TokenKind::even_match: {
        const uint32_t d = x >> 8;
        piece16(q, q - d);
        q += t.unit;
        p += t.bytes;
        break;
      }
      case TokenKind::match64: {
        const uint64_t d = match64_offset(p);
        p += t.bytes;
        copy_repeated(q, p, end, d, t.unit, copy64);
        break;
      }
      case TokenKind::literal_run:
        store64(q, load64(p + 1));
        q += t.unit;
        p += t.bytes;
        break;
      case TokenKind::match18or28: {
        const uint64_t d = match18or28_offset(p, (x >> 8) & 3);
        p += t.bytes;
        copy_repeated(q, p, end, d, t.unit, copy32);
        break;
      }
      case TokenKind::stride_match: {
        const uint32_t d = (x & (0xFFFFFFu >> (8 * (3 - t.bytes)))) >> 7;
        p += t.bytes;
        copy_repeated(q, p, end, d, t.unit, copy32);
        break;
      }
      case TokenKind::short_match: {
        const uint32_t d = (x & (0xFFFFFFFFu >> (8 * (4 - t.bytes)))) >> 4;
        piece16(q, q - d);
        q += t.unit;
        p += t.bytes;
        break;
      }
      case TokenKind::match24: {
        const uint32_t d = (x & (0xFFFFFFFFu >> (8 * (4 - t.bytes)))) >> 4;
        p += t.bytes;
        copy_repeated(q, p, end, d, t.unit, copy24);
        break;
      }
    }
  }
  return static_cast<uint64_t>(q - output);
}

}  // namespace tarvolisk::stream
