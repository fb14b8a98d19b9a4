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
#include "stream/decode.h"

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

}  // namespace

uint64_t decode(uint8_t* output, const uint8_t* stream, uint64_t length) {
  const uint8_t* p = stream;
  const uint8_t* const end = stream + length;
  uint8_t* q = output;

  while (p < end) {
    const uint32_t x = load32(p);
    if ((x & 0xF) == 0x3) {
      const uint32_t h = (x & 0xFF) >> 4;
      if (h > 9) {  // EvenMatch
        const uint32_t d = x >> 8;
        piece16(q, q - d);
        q += 36 - 2 * h;
        p += 4;
      } else if (h >= 8) {  // Match64
        const uint64_t d = match64_offset(p);
        p += 6;
        copy_repeated(q, p, end, d, 64, copy64);
      } else if (h != 0) {  // LiteralRun
        store64(q, load64(p + 1));
        q += h;
        p += h + 1;
      } else {  // Match18or28
        const uint32_t w = (x >> 8) & 3;
        const uint32_t unit = kUnit18or28.u[(x >> 8) & 7];
        const uint64_t d = match18or28_offset(p, w);
        p += 6 - w;
        copy_repeated(q, p, end, d, unit, copy32);
      }
    } else if ((x & 0xF) == 0xC) {  // StrideMatch
      const uint32_t s = (x >> 6) & 1;
      const uint32_t d = (x & (0xFFFFFFu >> (8 * s))) >> 7;
      const uint32_t unit = (x & 0x3C) >> 1;
      p += 3 - s;
      copy_repeated(q, p, end, d, unit, copy32);
    } else if ((x & 3) != 0) {  // ShortMatch
      const uint32_t c = x & 3;
      const uint32_t d = (x & (0xFFFFFFFFu >> (8 * c))) >> 4;
      piece16(q, q - d);
      q += 16 - (x & 0xC);
      p += 4 - c;
    } else {  // Match24
      const uint32_t w = (x >> 2) & 3;
      const uint32_t d = (x & (0xFFFFFFFFu >> (8 * w))) >> 4;
      p += 4 - w;
      copy_repeated(q, p, end, d, 24, copy24);
    }
  }
  return static_cast<uint64_t>(q - output);
}

}  // namespace tarvolisk::stream
