// Experiment, kept for the benchmark: decoders that break the token-to-token
// chain of decode_fast() with a second parse chain, and a copy-only pass that
// bounds what any such change can reach. None is faster than decode_fast() on
// the program's streams (figures in stream/decode_fast_loop.h), so the program
// does not use them. Built with BMI1 and AVX; the benchmark runs them only where
// decode_fast() runs its avx_bmi level.
//
// A stream has no token boundaries of its own, but two parses that ever stand
// on the same byte (one that is not 0x83, which can be a marker to one and a
// Match64 to the other) go on alike from there. So a chain started at any byte
// a chunk ahead is right from the first place where the exact chain meets it;
// on the program's streams they meet within 1.3 tokens on average, and in every
// chunk.
//   chained_pair: in one loop, the exact chain decodes and copies while the
//     speculative chain a chunk ahead records its token positions; when they
//     have met, the recorded tokens are copied. With `kRatio` exact tokens per
//     speculative one.
//   chained_pipe: in one loop, two chains record token positions (the first
//     from where the exact parse stands, so it is exact, the second a chunk
//     further on) while a copying stage works through the previous round's
//     records; every copy is made in that stage.
// Records are 32-bit: (position from the round's start << 1) | 1 for a marker,
// whose position is its token's; a copy decodes the token at its position
// again. The slack is decode_fast()'s; the speculative chains read only inside
// the stream, since a round needs two chunks and 64 bytes of stream left.
#include "parse_chains.h"

#include "stream/decode_fast_loop.h"

namespace tarvolisk::bench {

namespace {

using namespace tarvolisk::stream;

// Whether a token that begins with the byte may be followed by markers.
struct RepeatableTable {
  uint8_t r[256];
  constexpr RepeatableTable() : r{} {
    for (unsigned b = 0; b < 256; ++b)
      r[b] = kEntries.e[b].repeatable || b == kMatch18or28Byte || b == kMatch64Byte || b == kRepeatMarker;
  }
};
constexpr RepeatableTable kRepeatable{};

// BEXTR control of the next first byte in the token's 64-bit word; 0 for the
// first bytes of the rare path.
struct NextTable {
  uint16_t c[256];
  constexpr NextTable() : c{} {
    for (unsigned b = 0; b < 256; ++b) c[b] = kEntries.e[b].unit != 0 ? kEntries.e[b].next_byte : 0;
  }
};
constexpr NextTable kNext{};

// One copy of the token that begins at t (a token, not a marker), any kind.
TARVOLISK_INLINE uint8_t* copy_token(uint8_t* q, const uint8_t* t) {
  const uint64_t x = load64(t);
  const unsigned b = static_cast<unsigned>(x & 0xFF);
  const Entry& e = kEntries.e[b];
  if (__builtin_expect(e.unit != 0, 1)) {
    const uintptr_t match = reinterpret_cast<uintptr_t>(q - bit_field<true>(x, e.offset_field));
    const uintptr_t literal = reinterpret_cast<uintptr_t>(t + 1);
    const uintptr_t take_literal = -static_cast<uintptr_t>(e.literal);
    copy32(q, reinterpret_cast<const uint8_t*>(match ^ ((match ^ literal) & take_literal)));
    return q + e.unit;
  }
  if (b == kLongestLiteralRun) {
    copy32(q, t + 1);
    return q + 7;
  }
  if (b == kMatch18or28Byte) {
    const uint32_t w = (x >> 8) & 3;
    const uint64_t d = load64(t - w - 2) >> (8 * w + 27);
    copy32(q, q - d);
    return q + kUnit18or28[(x >> 8) & 7];
  }
  const uint64_t d = load64(t - 2) >> 24;  // Match64
  copy64(q, q - d);
  return q + 64;
}

// The exact chain, decoding as it goes: decode_fast()'s step.
struct Chain {
  const uint8_t* p;
  uint8_t* q;
  const uint8_t* last;  // the last token taken on the common path, for its markers
  unsigned b;           // the first byte at p
};

// One token, or one run of markers.
TARVOLISK_INLINE void step_exact(Chain& c, const uint8_t* end) {
  const Entry& e = kEntries.e[c.b];
  const uint64_t x = load64(c.p);
  if (__builtin_expect(e.unit != 0, 1)) {
    const uintptr_t match = reinterpret_cast<uintptr_t>(c.q - bit_field<true>(x, e.offset_field));
    const uintptr_t literal = reinterpret_cast<uintptr_t>(c.p + 1);
    const uintptr_t take_literal = -static_cast<uintptr_t>(e.literal);
    copy32(c.q, reinterpret_cast<const uint8_t*>(match ^ ((match ^ literal) & take_literal)));
    c.last = c.p;
    c.q += e.unit;
    c.p += e.len;
    c.b = static_cast<unsigned>(bit_field<true>(x, e.next_byte));
    return;
  }
  if (c.b == kRepeatMarker && c.last != nullptr && kRepeatable.r[*c.last]) {
    while (c.p < end && *c.p == kRepeatMarker) {
      ++c.p;
      c.q = copy_token(c.q, c.last);
    }
  } else {
    const uint8_t* const t = c.p;
    c.q = copy_token(c.q, t);
    c.p += c.b == kLongestLiteralRun ? 8 : c.b == kMatch18or28Byte ? 6 - ((x >> 8) & 3) : 6;
    if (c.b != kLongestLiteralRun) {
      while (c.p < end && *c.p == kRepeatMarker) {
        ++c.p;
        c.q = copy_token(c.q, t);
      }
    }
  }
  c.last = nullptr;
  if (c.p < end) c.b = *c.p;
}

// One token or marker run of a recording chain. `last0` is the token before the
// chain's first one (null where unknown); markers stop at `stop`.
TARVOLISK_INLINE void step_record(const uint8_t*& p, unsigned& b, int32_t*& w, const int32_t* first,
                                  const uint8_t* last0, const uint8_t* base, const uint8_t* stop) {
  const uint64_t x = load64(p);
  const unsigned ctl = kNext.c[b];
  if (__builtin_expect(ctl != 0, 1)) {
    *w++ = static_cast<int32_t>(p - base) * 2;
    p += (ctl & 0xFF) >> 3;
    b = static_cast<unsigned>(bit_field<true>(x, ctl));
    return;
  }
  const uint8_t* last = w != first ? base + (w[-1] >> 1) : last0;
  if (!(b == kRepeatMarker && last != nullptr && kRepeatable.r[*last])) {
    *w++ = static_cast<int32_t>(p - base) * 2;
    last = p;
    p += b == kLongestLiteralRun ? 8 : b == kMatch18or28Byte ? 6 - ((x >> 8) & 3) : 6;
  }
  if (kRepeatable.r[*last]) {
    const int32_t marker = static_cast<int32_t>(last - base) * 2 + 1;
    while (p < stop && *p == kRepeatMarker) {
      ++p;
      *w++ = marker;
    }
  }
  b = *p;
}

TARVOLISK_INLINE uint8_t* copy_record(uint8_t* q, const uint8_t* base, int32_t r) {
  return copy_token(q, base + (r >> 1));
}

template <uint32_t kChunk, unsigned kRatio>
uint64_t pair_loop(uint8_t* output, const uint8_t* stream, uint64_t length) {
  if (length == 0) return 0;
  const uint8_t* const end = stream + length;
  Chain a{stream, output, nullptr, *stream};
  int32_t rec[kChunk / kRatio + 16];  // each record takes a stream byte at least
  while (static_cast<uint64_t>(end - a.p) > 2 * kChunk + 64) {
    const uint8_t* const base = a.p + kChunk;
    const uint8_t* const stop = base + kChunk / kRatio;
    const uint8_t* ps = base;
    unsigned bs = *ps;
    int32_t* w = rec;
    while (a.p < base && ps < stop) {
      step_exact(a, end);
      if constexpr (kRatio >= 2) step_exact(a, end);
      if constexpr (kRatio >= 3) step_exact(a, end);
      step_record(ps, bs, w, rec, nullptr, base, stop);
    }
    while (a.p < base) step_exact(a, end);
    const int32_t* r = rec;
    for (;;) {
      const int32_t at = static_cast<int32_t>(a.p - base);
      while (r != w && (*r >> 1) < at) ++r;
      if (r == w) break;  // no meeting: the exact chain goes on alone
      if (*r == at * 2 && *a.p != kRepeatMarker) {
        uint8_t* q = a.q;
        for (; r != w; ++r) q = copy_record(q, base, *r);
        a.q = q;
        a.p = ps;
        a.last = base + (w[-1] >> 1);
        a.b = bs;
        break;
      }
      step_exact(a, end);
    }
  }
  while (a.p < end) step_exact(a, end);
  return static_cast<uint64_t>(a.q - output);
}

template <uint32_t kChunk>
uint64_t pipe_loop(uint8_t* output, const uint8_t* stream, uint64_t length) {
  if (length == 0) return 0;
  const uint8_t* const end = stream + length;
  uint8_t* q = output;
  // The exact parse: where the recorded tokens end, and the last token before.
  const uint8_t* at = stream;
  const uint8_t* last = nullptr;
  int32_t lists[2][2 * kChunk + 128];  // records being copied, records being made
  int32_t ahead[kChunk + 64];
  const int32_t* rc = lists[0];
  const int32_t* rend = lists[0];
  const uint8_t* rbase = stream;
  unsigned made = 1;
  while (static_cast<uint64_t>(end - at) > 2 * kChunk + 64) {
    int32_t* const list = lists[made];
    const uint8_t* const base = at;
    const uint8_t* const sbase = at + kChunk;
    const uint8_t* const sstop = sbase + kChunk;
    const uint8_t* pe = base;
    unsigned be = *pe;
    int32_t* we = list;
    const uint8_t* ps = sbase;
    unsigned bs = *ps;
    int32_t* ws = ahead;
    while (pe < sbase && ps < sstop && rend - rc >= 2) {
      q = copy_record(q, rbase, rc[0]);
      q = copy_record(q, rbase, rc[1]);
      rc += 2;
      step_record(pe, be, we, list, last, base, sstop);
      step_record(ps, bs, ws, ahead, nullptr, sbase, sstop);
    }
    while (rc != rend) q = copy_record(q, rbase, *rc++);
    while (pe < sbase && ps < sstop) {
      step_record(pe, be, we, list, last, base, sstop);
      step_record(ps, bs, ws, ahead, nullptr, sbase, sstop);
    }
    while (pe < sbase) step_record(pe, be, we, list, last, base, sstop);
    const int32_t* r = ahead;
    for (;;) {
      const int32_t pos = static_cast<int32_t>(pe - sbase);
      while (r != ws && (*r >> 1) < pos) ++r;
      if (r == ws) break;
      if (*r == pos * 2 && *pe != kRepeatMarker) {
        for (; r != ws; ++r) *we++ = *r + static_cast<int32_t>(2 * kChunk);
        pe = ps;
        break;
      }
      step_record(pe, be, we, list, last, base, sstop);
    }
    if (we != list) last = base + (we[-1] >> 1);
    at = pe;
    rc = list;
    rend = we;
    rbase = base;
    made ^= 1;
  }
  while (rc != rend) q = copy_record(q, rbase, *rc++);
  Chain a{at, q, last, at < end ? *at : 0u};
  while (a.p < end) step_exact(a, end);
  return static_cast<uint64_t>(a.q - output);
}

}  // namespace

uint64_t chained_pair(uint8_t* output, const uint8_t* stream, uint64_t length) {
  return pair_loop<4096, 1>(output, stream, length);
}

uint64_t chained_pair_3to1(uint8_t* output, const uint8_t* stream, uint64_t length) {
  return pair_loop<4096, 3>(output, stream, length);
}

uint64_t chained_pair_small(uint8_t* output, const uint8_t* stream, uint64_t length) {
  return pair_loop<64, 1>(output, stream, length);
}

uint64_t chained_pipe(uint8_t* output, const uint8_t* stream, uint64_t length) {
  return pipe_loop<2048>(output, stream, length);
}

uint64_t chained_pipe_small(uint8_t* output, const uint8_t* stream, uint64_t length) {
  return pipe_loop<64>(output, stream, length);
}

CopyList copy_list(const uint8_t* stream, uint64_t length) {
  CopyList list;
  const uint8_t* p = stream;
  const uint8_t* const end = stream + length;
  auto add = [&](int64_t source, uint32_t unit, bool literal) {
    list.copies.push_back({source, unit, literal ? 1u : 0u});
    list.decoded_size += unit;
  };
  // A repeatable token's copy and one more for each marker after it; a unit of
  // 64 as two copies of 32.
  auto repeated = [&](uint64_t d, uint32_t unit) {
    for (bool more = true; more; more = p < end && *p == kRepeatMarker && ++p) {
      for (uint32_t piece = 0; piece < unit; piece += 32) add(static_cast<int64_t>(d), unit < 32 ? unit : 32, false);
    }
  };
  while (p < end) {
    const uint64_t x = load64(p);
    const unsigned b = static_cast<unsigned>(x & 0xFF);
    const Entry& e = kEntries.e[b];
    if (e.unit != 0 && e.literal) {
      add(p + 1 - stream, e.unit, true);
      p += e.len;
    } else if (e.unit != 0) {
      const uint64_t d = bit_field<false>(x, e.offset_field);
      p += e.len;
      if (e.repeatable)
        repeated(d, e.unit);
      else
        add(static_cast<int64_t>(d), e.unit, false);
    } else if (b == kLongestLiteralRun) {
      add(p + 1 - stream, 7, true);
      p += 8;
    } else if (b == kMatch18or28Byte) {
      const uint32_t w = (x >> 8) & 3;
      const uint64_t d = load64(p - w - 2) >> (8 * w + 27);
      p += 6 - w;
      repeated(d, kUnit18or28[(x >> 8) & 7]);
    } else {  // Match64: markers are taken with their tokens, so 0x83 here opens one
      const uint64_t d = load64(p - 2) >> 24;
      p += 6;
      repeated(d, 64);
    }
  }
  return list;
}

uint64_t copy_only(uint8_t* output, const uint8_t* stream, const CopyList& list) {
  uint8_t* q = output;
  for (const CopyList::Copy& c : list.copies) {
    const uintptr_t match = reinterpret_cast<uintptr_t>(q - c.source);
    const uintptr_t literal = reinterpret_cast<uintptr_t>(stream + c.source);
    const uintptr_t take_literal = -static_cast<uintptr_t>(c.literal);
    copy32(q, reinterpret_cast<const uint8_t*>(match ^ ((match ^ literal) & take_literal)));
    q += c.unit;
  }
  return static_cast<uint64_t>(q - output);
}

}  // namespace tarvolisk::bench
