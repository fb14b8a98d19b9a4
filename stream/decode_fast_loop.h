// The loop of the fast decoder, included by the three files that compile it for
// its instruction levels: SSE3 alone; with BMI1 bit-field extraction; with BMI1
// and AVX (one 32-byte move per copy). Everything here has internal linkage, so
// each file keeps its own code.
//
// One template, two modes. The trusted mode (decode_fast) believes the stream.
// The checked mode (decode_checked) refuses what the stream check refuses,
// reading and writing only the buffers it is given: its fast loop runs while
// there is room in both buffers for the largest token, copy and slack, so that
// inside it only the offsets are tested, and a careful loop takes the tokens
// near the ends, one at a time by the exact rules with exact copies.
//
// The tricks, each with what it was worth when it came in (MB/s ratios within
// one run, streams of the corpus files):
//   1. A 256-entry table by first byte (length, unit, bit fields of D and of the
//      next first byte in the token's 64-bit word) and one 32-byte copy for every
//      common token (U <= 30): no branch on the kind; with 2. and 3., 1.3x to
//      1.5x over decode().
//   2. The copy source (literal bytes after the first byte, or q - D) chosen by
//      an XOR select, not a branch: +1 to +14 %.
//   3. With BMI1 both fields are one BEXTR each, which shortens the chain from
//      one token to the next (entry -> next first byte -> entry): +25 to +37 %.
//   4. Runs of 7 literals four at a time: +45 % on data that does not compress.
//   5. With AVX each copy is one 32-byte load and store: +0 to +10 %.
//   6. The next first byte from the token's own word, not a second load: +2 to +9 %.
//   7. Checked mode: one unsigned comparison tests D in [U, produced], and the
//      bounds are two pointer comparisons a token; the figures of both modes
//      are in bench/stream (decode_bench.cpp).
#pragma once

#include <immintrin.h>
#include <pmmintrin.h>

#include <cstring>

#include "stream/decode.h"
#include "stream/token_format.h"
#include "stream/token_table.h"
#include "stream/vector_load.h"

namespace tarvolisk::stream {

namespace {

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

// The decoder's entries. What a token's first byte says, for the common kinds: LiteralRun of 1 to 6,
// ShortMatch, EvenMatch, StrideMatch, Match24. unit 0 sends a token to the rare
// path: 0x03 Match18or28; 0x83, 0x93 Match64 or marker; 0x73, the run of 7
// literals, which data that does not compress writes back to back.
constexpr Entry entry_for(unsigned b) {
  const TokenShape t = kForms.by_first[b];
  const bool rare = t.kind == TokenKind::match18or28 || t.kind == TokenKind::match64 || b == kLongestLiteralRun;
  Entry e{};
  if (rare) {
    e.offset_field = static_cast<uint16_t>(pack_field(0, 8));
    e.len = 1;
  } else {
    // A LiteralRun's "offset" is its count (the high nibble), so that the
    // checked mode's test of D against U passes it.
    e.offset_field =
        static_cast<uint16_t>(t.literal ? pack_field(4, 4) : pack_field(t.offset_start(), t.offset_bits()));
    e.len = static_cast<uint8_t>(t.bytes);
    e.unit = static_cast<uint8_t>(t.unit);
    e.literal = t.literal;
    e.repeatable = t.repeatable;
  }
  e.next_byte = static_cast<uint16_t>(pack_field(8 * e.len, 8));
  return e;
}

constexpr EntryTable<entry_for> kEntries{};

static_assert([] {
  for (const Entry& e : kEntries.e)
    if (e.unit > kLargestCommonUnit || e.len > 7) return false;
  return kEntries.e[kLongestLiteralRun].unit == 0 && kEntries.e[kRepeatMarker].unit == 0 &&
         kEntries.e[kMatch64Byte].unit == 0 && kEntries.e[kMatch18or28Byte].unit == 0;
}());

// Room the checked fast loop keeps in each buffer. Stream: a LiteralRun's
// 32-byte move starts after its first byte (33); the wide offsets' words start
// up to kStreamFrontSlack bytes before a token. Output: a Match64's 64-byte
// move; a match's source needs as much output behind it as the largest common
// unit for the one-comparison test of D.
constexpr uint64_t kCheckedStreamRoom = 1 + 32;
constexpr uint64_t kCheckedOutputRoom = 64;
constexpr uint64_t kCheckedStreamBehind = kStreamFrontSlack;
constexpr uint64_t kCheckedOutputBehind = kLargestCommonUnit;

// Copies of `unit` bytes from q - d, one per marker at p, each kWidth bytes
// wide. The checked mode stops (false) before a copy that would end past
// `limit`: the token's start plus D (so that T <= D), or the end of the fast
// loop's room.
template <unsigned kWidth, bool kChecked>
TARVOLISK_INLINE bool run_markers(const uint8_t*& p, const uint8_t* end, uint8_t*& q, uint64_t d, unsigned unit,
                                  [[maybe_unused]] const uint8_t* limit) {
  while (p < end && *p == kRepeatMarker) {
    if constexpr (kChecked) {
      if (__builtin_expect(limit < q + unit, 0)) return false;
    }
    ++p;
    if constexpr (kWidth == 64) {
      copy64(q, q - d);
    } else {
      copy32(q, q - d);
    }
    q += unit;
  }
  return true;
}

// Where the checked mode's copies of a token that began at q_token must end:
// at q_token + D at most (T <= D), and inside the fast loop's room.
TARVOLISK_INLINE const uint8_t* copies_limit(const uint8_t* q_token, uint64_t d, const uint8_t* q_stop) {
  return d <= static_cast<uint64_t>(q_stop - q_token) ? q_token + d : q_stop;
}

// The careful loop's step: the token at p with its markers by the exact rules,
// copied exactly (only [q, q + T) is written; D >= T, so source and
// destination do not overlap).
TARVOLISK_INLINE bool careful_token(const uint8_t* stream, uint64_t length, uint64_t max_output, const uint8_t*& p,
                                    uint8_t* output, uint8_t*& q, StreamCheck& result) {
  const uint64_t pos = static_cast<uint64_t>(p - stream);
  const uint64_t out = static_cast<uint64_t>(q - output);
  ExactToken t;
  const StreamError error = exact_token(stream, length, max_output, pos, out, t);
  if (error != StreamError::none) {
    result = {error, 0, pos};
    return false;
  }
  if (t.literal) {
    std::memcpy(q, p + 1, t.total);
  } else {
    std::memcpy(q, q - t.d, t.total);
  }
  q += t.total;
  p += t.bytes;
  return true;
}

// kChecked false: decodes [stream, stream + length) into output and returns the
// decoded size in decoded_size; max_output is not used.
// kChecked true: as check_stream(stream, length, max_output), and the stream
// decoded into output[0, max_output) when it is accepted.
template <bool kBmi, bool kChecked>
TARVOLISK_INLINE StreamCheck decode_loop(uint8_t* output, const uint8_t* stream, uint64_t length,
                                         uint64_t max_output) {
  StreamCheck result;
  const uint8_t* p = stream;
  const uint8_t* const end = stream + length;
  uint8_t* q = output;
  if (length == 0) return result;

  // Checked mode: the fast loop runs while p lies in [p_start, p_stop] and q in
  // [q_start, q_stop].
  [[maybe_unused]] const bool fast = kChecked && length >= kCheckedStreamBehind + kCheckedStreamRoom &&
                                     max_output >= kCheckedOutputBehind + kCheckedOutputRoom;
  [[maybe_unused]] const uint8_t* const p_start = fast ? stream + kCheckedStreamBehind : stream;
  [[maybe_unused]] const uint8_t* const p_stop = fast ? end - kCheckedStreamRoom : stream;
  [[maybe_unused]] uint8_t* const q_start = fast ? output + kCheckedOutputBehind : output;
  [[maybe_unused]] uint8_t* const q_stop = fast ? output + max_output - kCheckedOutputRoom : output;
  // The checked fast loop counts down the tokens that surely fit: each common
  // token moves p by at most 8 bytes and q by at most 32; a rare one counts
  // the room again.
  [[maybe_unused]] uint64_t fits = 0;
  const auto room = [&]() -> uint64_t {
    if (p > p_stop || q > q_stop) return 0;
    const uint64_t by_stream = static_cast<uint64_t>(p_stop - p) / 8;
    const uint64_t by_output = static_cast<uint64_t>(q_stop - q) / 32;
    return 1 + (by_stream < by_output ? by_stream : by_output);
  };
  const auto inside = [&]() -> bool {
    if constexpr (kChecked) {
      return p <= p_stop && q <= q_stop;
    } else {
      return p < end;
    }
  };
  const auto next = [&]() -> bool {
    if constexpr (kChecked) {
      if (__builtin_expect(--fits != 0, 1)) return true;
      fits = room();
      return fits != 0;
    } else {
      return p < end;
    }
  };

  for (;;) {
    if (!kChecked || (fast && p >= p_start && q >= q_start && inside())) {
      const uint8_t* last = nullptr;  // the last token taken on the common path
      unsigned b = *p;
      if constexpr (kChecked) fits = room() + 1;
      while (next()) {
        const Entry& e = kEntries.e[b];
        const uint64_t x = load64(p);
        if (__builtin_expect(e.unit != 0, 1)) {
          const uint64_t d = bit_field<kBmi>(x, e.offset_field);
          if constexpr (kChecked) {
            // D in [U, produced] as one unsigned comparison (produced >= U here).
            const uint64_t out = static_cast<uint64_t>(q - output);
            if (__builtin_expect(d - e.unit > out - e.unit, 0)) break;
          }
          // Source without a branch: the literal bytes after the first byte, or q - D.
          const uintptr_t match = reinterpret_cast<uintptr_t>(q - d);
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
          while (end - p >= 32 && (!kChecked || inside())) {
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
          last = nullptr;
          if constexpr (kChecked) {
            if (!inside()) break;
          }
          if (p < end && *p == kLongestLiteralRun) {
            copy32(q, p + 1);
            q += 7;
            p += 8;
          }
          if (p < end) b = *p;
          if constexpr (kChecked) fits = room() + 1;
          continue;
        }
        // The rare matches: Match18or28, markers after a common token, Match64.
        // The checked mode tests the first copy as the common path does (the
        // room holds it) and each marker's copy against copies_limit(); a token
        // that fails is left whole to the careful loop.
        const uint8_t* const token = p;
        uint8_t* const q_token = q;
        bool taken = true;
        if (b == kMatch18or28Byte) {
          const uint32_t w = (x >> 8) & 3;
          const unsigned unit = kUnit18or28.u[(x >> 8) & 7];
          const uint64_t d = match18or28_offset(p, w);
          if constexpr (kChecked) {
            if (d < unit || d > static_cast<uint64_t>(q - output)) break;
          }
          p += 6 - w;
          copy32(q, q - d);
          q += unit;
          taken = run_markers<32, kChecked>(p, end, q, d, unit, copies_limit(q_token, d, q_stop));
        } else if (b == kRepeatMarker && last != nullptr && kEntries.e[*last].repeatable) {
          // Markers of the last common token: its copy again. The token's own
          // unit is behind q already; it began at q - U.
          const Entry& r = kEntries.e[*last];
          const uint64_t d = bit_field<kBmi>(load64(last), r.offset_field);
          taken = run_markers<32, kChecked>(p, end, q, d, r.unit, copies_limit(q_token - r.unit, d, q_stop));
          if (kChecked && !taken) {
            // The careful loop takes the token from its start.
            q = q_token - r.unit;
            p = last;
            last = nullptr;
            break;
          }
        } else {  // Match64, opened by 0x93, or by 0x83 where no marker can stand
          const uint64_t d = match64_offset(p);
          if constexpr (kChecked) {
            if (d < 64 || d > static_cast<uint64_t>(q - output)) break;
          }
          p += 6;
          copy64(q, q - d);
          q += 64;
          taken = run_markers<64, kChecked>(p, end, q, d, 64, copies_limit(q_token, d, q_stop));
        }
        if (kChecked && !taken) {
          q = q_token;
          p = token;
          last = nullptr;
          break;
        }
        last = nullptr;  // markers are done: the next byte begins a token
        if (p < end) b = *p;
        if constexpr (kChecked) fits = room() + 1;
      }
      if constexpr (!kChecked) break;
      // A repeatable token whose markers are still ahead is taken again, whole,
      // by the careful loop.
      if (last != nullptr && p < end && *p == kRepeatMarker && kEntries.e[*last].repeatable) {
        q -= kEntries.e[*last].unit;
        p = last;
      }
    }
    if constexpr (kChecked) {
      if (p >= end) break;
      if (!careful_token(stream, length, max_output, p, output, q, result)) return result;
    }
  }
  result.decoded_size = static_cast<uint64_t>(q - output);
  return result;
}

}  // namespace
}  // namespace tarvolisk::stream
