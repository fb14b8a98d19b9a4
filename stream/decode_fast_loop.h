// The loop of the fast decoder, included by the three files that compile it for
// its instruction levels: SSE3 alone; with BMI1 bit-field extraction; with BMI1
// and AVX (one 32-byte move per copy). Everything here has internal linkage, so
// each file keeps its own code.
//
// decode() spends its time in the per-token dispatch: one branch per kind, and
// the kind changes from token to token. The fast loop has no branch on the kind
// of the common tokens (LiteralRun of 1 to 6, ShortMatch, EvenMatch,
// StrideMatch, Match24):
//   1. A 256-entry table indexed by the first byte gives the token length, the
//      unit, the bit field of D in the token's 64-bit word, the bit field of
//      the next token's first byte in the same word (tokens of the common path
//      are at most 7 bytes long), and whether the bytes come from the stream. Every common token moves 32
//      bytes (U <= 30), so there is one copy for all of them. Match18or28,
//      Match64, markers and runs of 7 literals take a rare path, left by one
//      well-predicted branch on a zero unit.
//   2. The copy source, the literal bytes after the first byte or q - D, is
//      chosen without a branch (XOR select).
//   3. With BMI1 both bit fields are one BEXTR each. This shortens the chain
//      that links a token to the next (table entry -> next first byte -> table
//      entry), which bounds the loop.
//   4. Runs of 7 literals, back to back in data that does not compress, move
//      four at a time (four 8-byte moves) while the next four tokens are such
//      runs.
//   5. With AVX a copy is one 32-byte load and one 32-byte store.
//   6. The next first byte is taken from the token's own 64-bit word, not from a
//      second load at p + 1: one load fewer a token. On the program's own
//      streams of the whole corpus files (best of 40 interleaved runs, AVX
//      level), MB/s before -> after: kjv.txt 2815 -> 2963, gold.cc 3577 -> 3687,
//      oui.csv 2377 -> 2473, gdb.elf 1645 -> 1791, handbook-png.bin 2194 -> 2239
//      (+2 to +9 %); in the same runs decode() 1825, 2270, 1557, 1037, 1618 and
//      the LZSSE2 decoder on the compress run's level-17 streams 5000, 5830,
//      4016, 2860, 17938.
//
// Figures, MB/s (10^6 output bytes per second), each step beside decode() in one
// run (best of 40 interleaved runs; streams of the benchmark's greedy encoder over
// the first 1,000,000 bytes of each corpus file; the machine was shared, so only
// the ratios within a row count):
//                     decode  1.table  2.select  3.bextr  4.runs7  5.avx
//   kjv.txt             1305     1344      1352     1850     1816   2003
//   gold.cc             1614     1720      1763     2311     2317   2400
//   oui.csv             1160      998      1132     1545     1468   1661
//   gdb.elf             1124     1121      1232     1483     1449   1481
//   handbook-png.bin    1730     1355      1300     1703     2478   2469
// (Steps 1 and 2 without BMI1 are the SSE3 level; step 4 costs the text files
// 1 to 5 %, within the noise, and gains 45 % on data that does not compress.)
// The benchmark (bench/stream, medians of 3) in one run: decode_fast against
// decode 1.54x on kjv.txt, 2.02x on gold.cc, 1.43x on oui.csv, 1.30x on gdb.elf,
// 1.73x on handbook-png.bin; against LZ4's decoder on level-12 streams of the
// same slices 0.76x, 0.97x, 0.57x, 0.48x, 0.32x.
// Tried and left out, same kind of runs: 16-byte copies where U <= 16 (a
// branch; -5 % to +10 %), CMOV instead of the XOR select (+-2 %), two tokens per
// end-of-stream test (+3 to 7 % on text, -4 % on handbook-png.bin), an index
// instead of a pointer with the rare tokens pushed past the end so that one test
// serves both (slower everywhere).
// Tried and left out on the program's own streams of the whole files (best of
// 40 interleaved runs): a marker run handled on the common path right after its
// token, with no `last` pointer (kjv.txt -4 %, gold.cc +1 %, gdb.elf -4 %); a
// separate pass that finds the token starts of a 2 KB stride of stream sixteen
// bytes at a time (byte shuffles compose the "next start" map up to N^16, so
// the only chain between windows is one shuffle) followed by a copying pass
// over the list of starts (kjv.txt 2337 against 2690, gold.cc 2993 against
// 3499: the parse alone costs 1.36 ns a token, the copying pass without its
// copies 1.45, its copies 1.35); the same with a prefetch of the source eight
// tokens ahead (slower still, 1969 on kjv.txt); in this loop, each copy put off
// by 2, 4 or 6 tokens with a prefetch of its source when its token is read
// (-4 %, -23 %, -50 % on kjv.txt; the same order on gold.cc).
// Where the time goes (kjv.txt, the program's stream, 449,111 tokens: ShortMatch
// 65 %, StrideMatch 17 %, EvenMatch 11 %, Match24 3 %, LiteralRun 2.6 %, markers
// 0.7 %): the walk from token to token alone, table load and BEXTR with nothing
// else, takes 2.1 ns a token, 470 million tokens/s or 4,600 MB/s of output,
// below the LZSSE2 decoder's 5,000 MB/s for the whole file in the same runs. The
// chain is one indexed load (5 cycles on this processor; a plain base-register
// load takes 4) and one BEXTR. The copies add about 1.3 ns a token on top of
// it: taking every source from the stream instead of q - D gains 25 %, so that
// cost is the reads of old output (46 % of the offsets are 64 KB or more, 18 %
// beyond 512 KB), not the stores. Earlier count (cachegrind, a slice of kjv.txt):
// 27 instructions and 0.016 mispredicted branches a token, against 32 and 0.43
// for decode().
// Tried and left out, to break that chain: a second parse chain
// (bench/stream/parse_chains.cpp, timed by the benchmark). A parse started at
// any byte a 4 KB chunk ahead meets the exact parse on a token that is not 0x83
// within 1.3 tokens on average, and in every chunk of these streams, so half
// the tokens can be found off the chain. With no copies, two chains walk at
// about 2.0 ns a token where this loop with its copies taken out needs 2.8
// (kjv.txt). But the tokens
// the second chain records must be copied after the meeting, and such a copy
// costs more than the walk saves. The benchmark (stream_bench --stream, medians
// of 5, one run), MB/s, kjv.txt / gold.cc: decode_fast 2,704 / 3,443; the exact
// chain copying while the second records, then its records copied 2,209 /
// 2,904; the same with three exact tokens to one recorded 2,375 / 3,031; two
// recording chains beside a stage that makes every copy 1,725 / 2,297; the
// copies alone, worked out beforehand and made with no parse (copy_only) 3,624
// / 4,117; LZSSE2 5,568 / 5,896. So with one 32-byte copy a token no change of
// the parse can gain more than 34 % / 20 %. What the copies cost follows where
// their sources lie: in separate runs of the copies alone, every offset cut to
// 16 KB made them 6 % / 24 % faster, no offset below 256 bytes 24 % / 20 %
// slower, and a prefetch of the source 16 copies ahead gained 8 % / 7 % (further
// ahead, no more).
#pragma once

#include <immintrin.h>
#include <pmmintrin.h>

#include <cstring>

#include "stream/decode.h"
#include "stream/token_format.h"
#include "stream/vector_load.h"

namespace tarvolisk::stream {

namespace {

#define TARVOLISK_INLINE inline __attribute__((always_inline))

TARVOLISK_INLINE uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The 32 bytes are read before any is written; only the unit's first U bytes
// matter, and those come from bytes before q (D >= U), which the copy does not
// write.
TARVOLISK_INLINE void copy32(uint8_t* dst, const uint8_t* src) {
#ifdef __AVX__
#ifdef __SANITIZE_ADDRESS__
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
#else
  const __m256i v = _mm256_lddqu_si256(reinterpret_cast<const __m256i*>(src));
#endif
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v);
#else
  const __m128i a = load16(src);
  const __m128i b = load16(src + 16);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), a);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), b);
#endif
}

TARVOLISK_INLINE void copy64(uint8_t* dst, const uint8_t* src) {
  copy32(dst, src);
  copy32(dst + 32, src + 32);
}

// What a token's first byte says, for the common kinds: LiteralRun, ShortMatch,
// EvenMatch, StrideMatch, Match24. unit 0 sends a token to the rare path: 0x03
// Match18or28; 0x83, 0x93 Match64 or marker; 0x73, the run of 7 literals, which
// data that does not compress writes back to back.
struct Entry {
  uint16_t offset_field;  // bit field of D in the token's 64-bit word: start | (bits << 8)
  uint16_t next_byte;     // bit field of the next token's first byte in the token's 64-bit word
  uint8_t len;            // token bytes
  uint8_t unit;           // bytes produced (the literal count of a LiteralRun)
  uint8_t literal;        // 1: copy from the stream, not from the output
  uint8_t repeatable;     // 1: a following 0x83 is a marker
};
static_assert(sizeof(Entry) == 8);

constexpr Entry entry_for(unsigned b) {
  const unsigned low = b & 0xF;
  unsigned len = 1, unit = 0, shift = 0, literal = 0, repeatable = 0;
  if (low == 0x3) {
    const unsigned h = b >> 4;
    if (h > 9) {
      len = 4, unit = 36 - 2 * h, shift = 8;
    } else if (h >= 1 && h <= 6) {
      len = 1 + h, unit = h, literal = 1;
    }  // h = 7, a run of 7 literals, takes the rare path: it is rare but in stretches
  } else if (low == 0xC) {
    len = 3 - ((b >> 6) & 1), unit = (b & 0x3C) >> 1, shift = 7, repeatable = 1;
  } else if ((b & 3) != 0) {
    len = 4 - (b & 3), unit = 16 - (b & 0xC), shift = 4;
  } else {
    len = 4 - ((b >> 2) & 3), unit = 24, shift = 4, repeatable = 1;
  }
  Entry e{};
  // A literal's field is never used; any non-empty one will do.
  e.offset_field = static_cast<uint16_t>(literal || unit == 0 ? 8 << 8 : shift | ((8 * len - shift) << 8));
  // Tokens of the common path are at most 7 bytes long, so the next first byte
  // lies in the same 64-bit word.
  e.next_byte = static_cast<uint16_t>((8 * (len < 8 ? len : 7)) | (8 << 8));
  e.len = static_cast<uint8_t>(len);
  e.unit = static_cast<uint8_t>(unit);
  e.literal = static_cast<uint8_t>(literal);
  e.repeatable = static_cast<uint8_t>(repeatable);
  return e;
}

struct EntryTable {
  Entry e[256];
  constexpr EntryTable() : e{} {
    for (unsigned b = 0; b < 256; ++b) e[b] = entry_for(b);
  }
};

constexpr EntryTable kEntries{};

constexpr uint8_t kLongestLiteralRun = 0x73;

constexpr uint8_t kUnit18or28[8] = {18, 18, 18, 18, 28, 28, 28, 28};

// Bits [start, start + count) of v, field = start | (count << 8), count >= 1.
template <bool kBmi>
TARVOLISK_INLINE uint64_t bit_field(uint64_t v, unsigned field) {
#ifdef __BMI__
  if constexpr (kBmi) return __builtin_ia32_bextr_u64(v, field);
#endif
  const unsigned count = field >> 8;
  return (v >> (field & 0xFF)) & (~uint64_t{0} >> (64 - count));
}

// Copies of `unit` bytes from q - d, one per marker at p; returns the new q.
template <unsigned kWidth>
TARVOLISK_INLINE uint8_t* run_markers(const uint8_t*& p, const uint8_t* end, uint8_t* q, uint64_t d, unsigned unit) {
  while (p < end && *p == kRepeatMarker) {
    ++p;
    if constexpr (kWidth == 64) {
      copy64(q, q - d);
    } else {
      copy32(q, q - d);
    }
    q += unit;
  }
  return q;
}

template <bool kBmi>
TARVOLISK_INLINE uint64_t decode_loop(uint8_t* output, const uint8_t* stream, uint64_t length) {
  const uint8_t* p = stream;
  const uint8_t* const end = stream + length;
  uint8_t* q = output;
  if (length == 0) return 0;

  const uint8_t* last = nullptr;  // the last token taken on the common path
  unsigned b = *p;
  while (p < end) {
    const Entry& e = kEntries.e[b];
    const uint64_t x = load64(p);
    if (__builtin_expect(e.unit != 0, 1)) {
      // Source without a branch: the literal bytes after the first byte, or q - D.
      const uintptr_t match = reinterpret_cast<uintptr_t>(q - bit_field<kBmi>(x, e.offset_field));
      const uintptr_t literal = reinterpret_cast<uintptr_t>(p + 1);
      const uintptr_t take_literal = -static_cast<uintptr_t>(e.literal);
      copy32(q, reinterpret_cast<const uint8_t*>(match ^ ((match ^ literal) & take_literal)));
      last = p;
      q += e.unit;
      p += e.len;
      b = static_cast<unsigned>(bit_field<kBmi>(x, e.next_byte));
      continue;
    }
    // The rare first bytes.
    if (b == kLongestLiteralRun) {
      // Runs of 7 literals, four at a time while the next four tokens are such runs.
      const __m128i runs = _mm_set1_epi8(static_cast<char>(kLongestLiteralRun));
      while (end - p >= 32) {
        const unsigned found =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(load16(p), runs))) |
            (static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(load16(p + 16), runs))) << 16);
        if ((found & 0x01010101u) != 0x01010101u) break;
        // Four 8-byte moves; each overwrites the scratch byte of the one before.
        const uint64_t a = load64(p + 1), b1 = load64(p + 9), c = load64(p + 17), d = load64(p + 25);
        std::memcpy(q, &a, 8);
        std::memcpy(q + 7, &b1, 8);
        std::memcpy(q + 14, &c, 8);
        std::memcpy(q + 21, &d, 8);
        p += 32;
        q += 28;
      }
      if (p < end && *p == kLongestLiteralRun) {
        copy32(q, p + 1);
        q += 7;
        p += 8;
      }
      last = nullptr;
      if (p < end) b = *p;
      continue;
    }
    if (b == kMatch18or28Byte) {
      const uint32_t w = (x >> 8) & 3;
      const unsigned unit = kUnit18or28[(x >> 8) & 7];
      const uint64_t d = load64(p - w - 2) >> (8 * w + 27);
      p += 6 - w;
      copy32(q, q - d);
      q = run_markers<32>(p, end, q + unit, d, unit);
    } else if (b == kRepeatMarker && last != nullptr && kEntries.e[*last].repeatable) {
      // Markers of the last common token: its copy again.
      const Entry& r = kEntries.e[*last];
      q = run_markers<32>(p, end, q, bit_field<kBmi>(load64(last), r.offset_field), r.unit);
    } else {  // Match64, opened by 0x93, or by 0x83 where no marker can stand
      const uint64_t d = load64(p - 2) >> 24;
      p += 6;
      copy64(q, q - d);
      q = run_markers<64>(p, end, q + 64, d, 64);
    }
    last = nullptr;  // markers are done: the next byte begins a token
    if (p < end) b = *p;
  }
  return static_cast<uint64_t>(q - output);
}

}  // namespace
}  // namespace tarvolisk::stream
