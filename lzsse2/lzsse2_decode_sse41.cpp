// LZSSE2 vector decoder (SSE4.1; this file alone is compiled for it).
//
// Per control block the 32 nibbles are decoded all at once into small tables
// in nibble order. A nibble carries when the one before it (across blocks too)
// is 15; from value and carry come its output bytes, its stream bytes, and
// whether it reads an offset word or literal bytes. Then each nibble is one
// step: branch-free offset update, one 16-byte load at the offset, the literal
// bytes XORed in, one 16-byte store, the output position advanced.
//
// In the bulk of a stream the stream bytes of every step are gathered when the
// block is prepared (see prepare_gathered), so a step reads its offset word and
// literal bytes from the tables and the stream position moves once per block.
// The last blocks run step by step, reading the 2 bytes at the stream position.
//
// Safety without per-nibble bound checks: a block is run unchecked only while
// its start leaves 512 output bytes before the tail (a block stores at most 482
// bytes past its start, and cannot reach the end) and 80 stream bytes (16
// control bytes and at most 64 data bytes; the gathering windows and the 2-byte
// reads stay inside them). In the first 64 KiB each step tests that the offset
// lies in 1..op; after that only that it is not 0. The last blocks run with the
// end test after every nibble, exactly like the portable decoder.
#include <smmintrin.h>

#include <cstdint>
#include <cstring>

#include "lzsse2/lzsse2.h"
#include "lzsse2/lzsse2_internal.h"

namespace tarvolisk::lzsse2_detail {
namespace {

struct alignas(16) Steps {
  uint8_t out[32];     // output bytes of each nibble
  uint8_t in[32];      // stream bytes consumed
  int8_t offset[32];   // -1: the nibble reads an offset word
  int8_t literal[32];  // -1: the nibble's bytes are literals
};

// The 32 nibbles of control block `control` as lanes, with the carry lanes that
// mark a nibble following a 15; `prev15` holds the previous block's "high nibble
// is 15" lanes and is updated.
struct Nibbles {
  __m128i v[2];  // nibble values, in execution order
  __m128i c[2];  // -1 where the nibble follows a 15
};

inline __attribute__((always_inline)) Nibbles split_nibbles(const uint8_t* control, __m128i& prev15) {
  const __m128i low4 = _mm_set1_epi8(0x0F);
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(control));
  const __m128i lo = _mm_and_si128(bytes, low4);
  const __m128i hi = _mm_and_si128(_mm_srli_epi16(bytes, 4), low4);
  const __m128i hi15 = _mm_cmpeq_epi8(hi, low4);
  const __m128i lo_carry = _mm_alignr_epi8(hi15, prev15, 15);  // lane k: high nibble of byte k-1
  const __m128i hi_carry = _mm_cmpeq_epi8(lo, low4);           // lane k: low nibble of byte k
  prev15 = hi15;
  return {{_mm_unpacklo_epi8(lo, hi), _mm_unpackhi_epi8(lo, hi)},
          {_mm_unpacklo_epi8(lo_carry, hi_carry), _mm_unpackhi_epi8(lo_carry, hi_carry)}};
}

// What 16 nibbles do: output bytes, stream bytes consumed, and the masks of the
// nibbles that read an offset word or carry literals.
struct StepLanes {
  __m128i out, in, offset, literal;
};

inline __attribute__((always_inline)) StepLanes step_lanes(__m128i v, __m128i c) {
  const __m128i one = _mm_set1_epi8(1);
  const __m128i v1 = _mm_add_epi8(v, one);
  const __m128i gt1 = _mm_cmpgt_epi8(v, one);
  return {_mm_add_epi8(v1, c),  // carry = -1
          _mm_andnot_si128(c, _mm_min_epu8(v1, _mm_set1_epi8(2))), _mm_andnot_si128(c, gt1),
          _mm_cmpeq_epi8(_mm_or_si128(c, gt1), _mm_setzero_si128())};
}

// Decodes block `control` into steps.
inline __attribute__((always_inline)) void prepare(const uint8_t* control, __m128i& prev15, Steps& s) {
  const Nibbles n = split_nibbles(control, prev15);
  for (int h = 0; h < 2; ++h) {
    const StepLanes l = step_lanes(n.v[h], n.c[h]);
    _mm_store_si128(reinterpret_cast<__m128i*>(s.out + 16 * h), l.out);
    _mm_store_si128(reinterpret_cast<__m128i*>(s.in + 16 * h), l.in);
    _mm_store_si128(reinterpret_cast<__m128i*>(s.offset + 16 * h), l.offset);
    _mm_store_si128(reinterpret_cast<__m128i*>(s.literal + 16 * h), l.literal);
  }
}

enum class Mode {
  low,      // block starts within the first 64 KiB: offsets tested against op
  high,     // past 64 KiB: every 16-bit offset but 0 lies inside the output
  checked,  // near the end: the end test after every nibble
};

struct Cursor {
  const uint8_t* ip;
  uint8_t* op;
  size_t offset;
};

inline uint32_t load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Runs one block step by step, reading the stream at each step; false when
// decoding stops (failure, or in checked mode the end).
template <Mode mode>
inline __attribute__((always_inline)) bool run_block(Cursor& c, const uint8_t* base, __m128i& prev15,
                                                     const uint8_t* in_end, const uint8_t* out_end,
                                                     Lzsse2Status& status) {
  Steps s;
  prepare(c.ip, prev15, s);
  // Keep the tables in memory: one byte load per use is cheaper than extracting lanes.
  asm volatile("" : : "r"(&s) : "memory");
  const uint8_t* ip = c.ip + 16;
  uint8_t* op = c.op;
  // The offset is kept complemented: op - offset == op + (~offset) + 1 is then one
  // addressing mode, and XORing a word into ~offset complements the new offset.
  size_t inv = ~c.offset;
  bool going = true;
#pragma GCC unroll 32
  for (int k = 0; k < 32; ++k) {
    const uint32_t word = load16(ip);
    inv ^= word & uint32_t(int32_t(s.offset[k]));
    if constexpr (mode == Mode::high) {
      if (__builtin_expect(inv == ~size_t(0), 0)) {  // offset 0
        status = Lzsse2Status::bad_offset;
        going = false;
        break;
      }
    } else {
      if (__builtin_expect(~inv - 1 >= size_t(op - base), 0)) {
        status = Lzsse2Status::bad_offset;
        going = false;
        break;
      }
    }
    const __m128i match = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uintptr_t(op) + inv + 1));
    const __m128i literal = _mm_cvtsi32_si128(int(word & uint32_t(int32_t(s.literal[k]))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(op), _mm_xor_si128(match, literal));
    op += s.out[k];
    ip += s.in[k];
    if constexpr (mode == Mode::checked) {
      if (op >= out_end || ip > in_end) {
        going = false;
        break;
      }
    }
  }
  const size_t offset = ~inv;
  c.ip = ip;
  c.op = op;
  c.offset = offset;
  return going;
}


// The unchecked blocks gather each step's 2 stream bytes at preparation: running
// sums of the bytes consumed give each step's data position, and a 16-byte
// window with a byte shuffle picks the words of 8 steps (8 steps consume at most
// 16 bytes). Returns the stream bytes the block takes, control included.
struct alignas(16) Gathered {
  uint32_t literal[32];  // literal bytes of each literal step, 0 elsewhere
  uint16_t word[32];     // offset word of each match start, 0 elsewhere
  uint8_t out[32];       // output bytes of each step
};

inline __attribute__((always_inline)) size_t prepare_gathered(const uint8_t* control, __m128i& prev15,
                                                              Gathered& g) {
  const Nibbles n = split_nibbles(control, prev15);
  __m128i in[2], start[2], offm[2], litm[2];
  for (int h = 0; h < 2; ++h) {
    const StepLanes l = step_lanes(n.v[h], n.c[h]);
    _mm_store_si128(reinterpret_cast<__m128i*>(g.out + 16 * h), l.out);
    in[h] = l.in;
    offm[h] = l.offset;
    litm[h] = l.literal;
    __m128i x = in[h];
    x = _mm_add_epi8(x, _mm_slli_si128(x, 1));
    x = _mm_add_epi8(x, _mm_slli_si128(x, 2));
    x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
    start[h] = _mm_add_epi8(x, _mm_slli_si128(x, 8));  // running sums, inclusive
  }
  start[1] = _mm_add_epi8(start[1], _mm_shuffle_epi8(start[0], _mm_set1_epi8(15)));
  const size_t total = size_t(_mm_extract_epi8(start[1], 15));
  start[0] = _mm_sub_epi8(start[0], in[0]);  // exclusive: where each step's bytes start
  start[1] = _mm_sub_epi8(start[1], in[1]);
  const __m128i zero = _mm_setzero_si128();
  const __m128i pair = _mm_set1_epi16(0x0100);
  const uint8_t* data = control + 16;
  for (int j = 0; j < 4; ++j) {
    const __m128i s = start[j / 2];
    const __m128i dup = (j & 1) ? _mm_unpackhi_epi8(s, s) : _mm_unpacklo_epi8(s, s);
    const size_t at = size_t(_mm_cvtsi128_si32(dup) & 0xFF);  // where step 8j's bytes start
    // Byte indices into the window: each step's start and start + 1.
    const __m128i idx = _mm_add_epi8(_mm_sub_epi8(dup, _mm_shuffle_epi8(dup, zero)), pair);
    const __m128i win = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    const __m128i words = _mm_shuffle_epi8(win, idx);
    const __m128i o = offm[j / 2], l = litm[j / 2];
    const __m128i om = (j & 1) ? _mm_unpackhi_epi8(o, o) : _mm_unpacklo_epi8(o, o);  // to 16-bit lanes
    const __m128i lm = (j & 1) ? _mm_unpackhi_epi8(l, l) : _mm_unpacklo_epi8(l, l);
    _mm_store_si128(reinterpret_cast<__m128i*>(g.word + 8 * j), _mm_and_si128(words, om));
    const __m128i lw = _mm_and_si128(words, lm);
    _mm_store_si128(reinterpret_cast<__m128i*>(g.literal + 8 * j), _mm_unpacklo_epi16(lw, zero));
    _mm_store_si128(reinterpret_cast<__m128i*>(g.literal + 8 * j + 4), _mm_unpackhi_epi16(lw, zero));
  }
  asm volatile("" : : "r"(&g) : "memory");
  return 16 + total;
}

// Runs one unchecked block (low or high mode) from gathered tables; false on failure.
template <Mode mode>
inline __attribute__((always_inline)) bool run_gathered(Cursor& c, const uint8_t* base, __m128i& prev15,
                                                        Lzsse2Status& status) {
  Gathered g;
  const size_t consumed = prepare_gathered(c.ip, prev15, g);
  uint8_t* op = c.op;
  size_t inv = ~c.offset;
#pragma GCC unroll 32
  for (int k = 0; k < 32; ++k) {
    inv ^= g.word[k];
    if constexpr (mode == Mode::high) {
      if (__builtin_expect(inv == ~size_t(0), 0)) {
        status = Lzsse2Status::bad_offset;
        c.op = op;
        return false;
      }
    } else {
      if (__builtin_expect(~inv - 1 >= size_t(op - base), 0)) {
        status = Lzsse2Status::bad_offset;
        c.op = op;
        return false;
      }
    }
    const __m128i match = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uintptr_t(op) + inv + 1));
    const __m128i literal = _mm_cvtsi32_si128(int(g.literal[k]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(op), _mm_xor_si128(match, literal));
    op += g.out[k];
  }
  c.ip += consumed;
  c.op = op;
  c.offset = ~inv;
  return true;
}

}  // namespace

Lzsse2DecodeResult decode_sse41(const uint8_t* in, size_t C, uint8_t* out, size_t n) {
  if (C == n) {
    if (n != 0) std::memcpy(out, in, n);
    return {Lzsse2Status::ok, n};
  }
  if (n < 20 || C < 36) return {Lzsse2Status::bad_lengths, 0};
  const uint8_t* const in_end = in + (C - 16);
  uint8_t* const out_end = out + (n - 16);
  std::memcpy(out, in, 3);
  Cursor c{in + 3, out + 3, 3};
  __m128i prev15 = _mm_setzero_si128();
  Lzsse2Status status = Lzsse2Status::ok;

  // Whole blocks unchecked while the margins hold.
  const size_t out_room = n - 16 > 512 ? n - 16 - 512 : 0;
  const size_t in_room = C - 16 > 80 ? C - 16 - 80 : 0;
  const uint8_t* const op_fast = out + out_room;  // blocks may start at op < op_fast
  const uint8_t* const ip_fast = in + in_room;
  uint8_t* const op_low = out + (out_room < 65536 ? out_room : 65536);
  while (c.op < op_low && c.ip < ip_fast) {
    if (!run_gathered<Mode::low>(c, out, prev15, status)) goto stopped;
  }
  while (c.op < op_fast && c.ip < ip_fast) {
    if (!run_gathered<Mode::high>(c, out, prev15, status)) goto stopped;
  }
  while (c.op < out_end && c.ip < in_end) {
    if (in_end - c.ip < 16) return {Lzsse2Status::bad_structure, size_t(c.op - out)};
    if (!run_block<Mode::checked>(c, out, prev15, in_end, out_end, status)) break;
  }
stopped:
  if (status != Lzsse2Status::ok) return {status, size_t(c.op - out)};
  if (c.op != out_end || c.ip != in_end) return {Lzsse2Status::bad_structure, size_t(c.op - out)};
  std::memcpy(out_end, in_end, 16);
  return {Lzsse2Status::ok, n};
}

}  // namespace tarvolisk::lzsse2_detail
