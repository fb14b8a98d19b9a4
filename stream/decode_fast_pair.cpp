// The fast decoder with two parse chains in one loop (BMI1 and AVX).
#include "stream/decode_fast_loop.h"

namespace tarvolisk::stream {

namespace {

// Whether a token that begins with the byte may be followed by markers.
struct RepeatableTable {
  uint8_t r[256];
  constexpr RepeatableTable() : r{} {
    for (unsigned b = 0; b < 256; ++b)
      r[b] = kEntries.e[b].repeatable || b == kMatch18or28Byte || b == kMatch64Byte || b == kRepeatMarker;
  }
};
constexpr RepeatableTable kRepeatable{};

// A record of the speculative chain: the token's stream position from the
// chunk's start; a marker's record holds its token's position and this flag.
constexpr uint32_t kMarkerRecord = 0x80000000u;
constexpr uint32_t kRecordPosition = 0x7FFFFFFFu;

// One copy of the token that begins at t (a token, never a marker) of any kind.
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

// The exact chain: decodes as it goes.
struct Chain {
  const uint8_t* p;
  uint8_t* q;
  const uint8_t* last;  // the last token taken on the common path, for its markers
  unsigned b;           // the first byte at p
};

// One token, or one run of markers, of the exact chain.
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

// The speculative chain: records token positions, copies nothing.
struct Spec {
  const uint8_t* p;
  const uint8_t* last;  // the last token start, or null before the first
  unsigned b;
  uint32_t n;     // records
  int64_t out;    // output produced from the chunk's first token on
};

struct Record {
  uint32_t at;      // stream position from the chunk's start, kMarkerRecord for a marker
  int32_t source;   // copy source from the chunk's output start, for a prefetch
  int32_t out;      // output position from the chunk's output start
};

// Unit and offset of the token at t (any kind, a token start).
TARVOLISK_INLINE unsigned token_unit(const uint8_t* t) {
  const unsigned b = *t;
  const unsigned u = kEntries.e[b].unit;
  if (u != 0) return u;
  if (b == kLongestLiteralRun) return 7;
  if (b == kMatch18or28Byte) return kUnit18or28[(t[1]) & 7];
  return 64;
}

TARVOLISK_INLINE void step_spec(Spec& s, const uint8_t* base, const uint8_t* stop, Record* rec) {
  const Entry& e = kEntries.e[s.b];
  const uint64_t x = load64(s.p);
  if (__builtin_expect(e.unit != 0, 1)) {
    rec[s.n++] = {static_cast<uint32_t>(s.p - base), static_cast<int32_t>(s.out - static_cast<int64_t>(bit_field<true>(x, e.offset_field))), static_cast<int32_t>(s.out)};
    s.out += e.unit;
    s.last = s.p;
    s.p += e.len;
    s.b = static_cast<unsigned>(bit_field<true>(x, e.next_byte));
    return;
  }
  if (!(s.b == kRepeatMarker && s.last != nullptr && kRepeatable.r[*s.last])) {
    rec[s.n++] = {static_cast<uint32_t>(s.p - base), static_cast<int32_t>(s.out), static_cast<int32_t>(s.out)};
    s.out += token_unit(s.p);
    s.last = s.p;
    s.p += s.b == kLongestLiteralRun ? 8 : s.b == kMatch18or28Byte ? 6 - ((x >> 8) & 3) : 6;
  }
  if (kRepeatable.r[*s.last]) {
    const uint32_t marker = static_cast<uint32_t>(s.last - base) | kMarkerRecord;
    const unsigned unit = token_unit(s.last);
    while (s.p < stop && *s.p == kRepeatMarker) {
      ++s.p;
      rec[s.n++] = {marker, static_cast<int32_t>(s.out), static_cast<int32_t>(s.out)};
      s.out += unit;
    }
  }
  s.b = *s.p;
}

template <uint32_t kChunk, uint32_t kAhead, unsigned kRatio = 1>
uint64_t decode_pair_loop(uint8_t* output, const uint8_t* stream, uint64_t length) {
  if (length == 0) return 0;
  const uint8_t* const end = stream + length;
  Chain a{stream, output, nullptr, *stream};
  // Records of one chunk: each takes at least one stream byte.
  Record rec[kChunk + 16 + kAhead];
  while (kChunk != 0 && static_cast<uint64_t>(end - a.p) > 2 * kChunk + 64) {
    // The speculative chain starts one chunk ahead, wherever that falls.
    const uint8_t* const base = a.p + kChunk;
    const uint8_t* const stop = base + kChunk / kRatio;
    Spec s{base, nullptr, *base, 0, 0};
    while (a.p < base && s.p < stop) {
      step_exact(a, end);
      if constexpr (kRatio >= 2) step_exact(a, end);
      if constexpr (kRatio >= 3) step_exact(a, end);
      if constexpr (kRatio >= 4) step_exact(a, end);
      step_spec(s, base, stop, rec);
    }
    while (a.p < base) step_exact(a, end);
    // The exact chain goes on until it stands where the speculative one has a
    // token that is not 0x83 (which may be a marker to one and a Match64 to the
    // other): from there on both chains parse alike.
    uint32_t j = 0;
    for (;;) {
      const uint32_t at = static_cast<uint32_t>(a.p - base);
      while (j < s.n && (rec[j].at & kRecordPosition) < at) ++j;
      if (j == s.n) break;  // no meeting: the exact chain goes on alone
      if (rec[j].at == at && *a.p != kRepeatMarker) {
        uint8_t* q = a.q;
        const uint8_t* const out0 = q - rec[j].out;
        if constexpr (kAhead != 0) {
          for (uint32_t i = s.n; i < s.n + kAhead; ++i) rec[i].source = rec[s.n - 1].source;
          for (uint32_t i = j; i < j + kAhead; ++i) _mm_prefetch(reinterpret_cast<const char*>(out0 + rec[i].source), _MM_HINT_T0);
        }
        for (uint32_t i = j; i < s.n; ++i) {
          if constexpr (kAhead != 0) _mm_prefetch(reinterpret_cast<const char*>(out0 + rec[i + kAhead].source), _MM_HINT_T0);
          q = copy_token(q, base + (rec[i].at & kRecordPosition));
        }
        a.q = q;
        a.p = s.p;
        a.last = s.last;
        a.b = s.b;
        break;
      }
      step_exact(a, end);
    }
  }
  while (a.p < end) step_exact(a, end);
  return static_cast<uint64_t>(a.q - output);
}


// The lean form: the speculative chain keeps nothing but a record pointer.
struct NextTable {
  uint16_t c[256];  // BEXTR control of the next first byte, 0 for the rare first bytes
  constexpr NextTable() : c{} {
    for (unsigned b = 0; b < 256; ++b) c[b] = kEntries.e[b].unit != 0 ? kEntries.e[b].next_byte : 0;
  }
};
constexpr NextTable kNext{};

TARVOLISK_INLINE void step_lean(const uint8_t*& p, unsigned& b, uint32_t*& w, const uint32_t* first,
                                const uint8_t* base, const uint8_t* stop) {
  const uint64_t x = load64(p);
  const unsigned ctl = kNext.c[b];
  if (__builtin_expect(ctl != 0, 1)) {
    *w++ = static_cast<uint32_t>(p - base);
    p += (ctl & 0xFF) >> 3;
    b = static_cast<unsigned>(bit_field<true>(x, ctl));
    return;
  }
  const uint8_t* last = w != first ? base + (w[-1] & kRecordPosition) : nullptr;
  if (!(b == kRepeatMarker && last != nullptr && kRepeatable.r[*last])) {
    *w++ = static_cast<uint32_t>(p - base);
    last = p;
    p += b == kLongestLiteralRun ? 8 : b == kMatch18or28Byte ? 6 - ((x >> 8) & 3) : 6;
  }
  if (kRepeatable.r[*last]) {
    const uint32_t marker = static_cast<uint32_t>(last - base) | kMarkerRecord;
    while (p < stop && *p == kRepeatMarker) {
      ++p;
      *w++ = marker;
    }
  }
  b = *p;
}

template <uint32_t kChunk, unsigned kRatio>
uint64_t decode_lean_loop(uint8_t* output, const uint8_t* stream, uint64_t length) {
  if (length == 0) return 0;
  const uint8_t* const end = stream + length;
  Chain a{stream, output, nullptr, *stream};
  uint32_t rec[kChunk / kRatio + 16];
  while (static_cast<uint64_t>(end - a.p) > 2 * kChunk + 64) {
    const uint8_t* const base = a.p + kChunk;
    const uint8_t* const stop = base + kChunk / kRatio;
    const uint8_t* pb = base;
    unsigned bb = *pb;
    uint32_t* w = rec;
    while (a.p < base && pb < stop) {
      step_exact(a, end);
      if constexpr (kRatio >= 2) step_exact(a, end);
      if constexpr (kRatio >= 3) step_exact(a, end);
      step_lean(pb, bb, w, rec, base, stop);
    }
    while (a.p < base) step_exact(a, end);
    const uint32_t* r = rec;
    for (;;) {
      const uint32_t at = static_cast<uint32_t>(a.p - base);
      while (r != w && (*r & kRecordPosition) < at) ++r;
      if (r == w) break;
      if (*r == at && *a.p != kRepeatMarker) {
        uint8_t* q = a.q;
        for (; r != w; ++r) q = copy_token(q, base + (*r & kRecordPosition));
        a.q = q;
        a.p = pb;
        a.last = base + (w[-1] & kRecordPosition);
        a.b = bb;
        break;
      }
      step_exact(a, end);
    }
  }
  while (a.p < end) step_exact(a, end);
  return static_cast<uint64_t>(a.q - output);
}


// The pipelined form: two parse chains and one copying stage in one loop. The
// first chain starts where the exact parse stands, the second one chunk further
// on; both only record token positions. The copying stage works through the
// records of the previous round meanwhile. Records: (position from the round's
// start << 1) | 1 for a marker, whose position is its token's.
TARVOLISK_INLINE void step_rec(const uint8_t*& p, unsigned& b, int32_t*& w, const int32_t* first,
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

template <uint32_t kChunk>
uint64_t decode_pipe_loop(uint8_t* output, const uint8_t* stream, uint64_t length) {
  if (length == 0) return 0;
  const uint8_t* const end = stream + length;
  uint8_t* q = output;
  // The exact parse: where the recorded tokens end, and the last token before.
  const uint8_t* at = stream;
  const uint8_t* last = nullptr;
  // Records to copy (the previous round's) and those being made.
  int32_t lists[2][2 * kChunk + 128];
  int32_t spec[kChunk + 64];
  const int32_t* rc = lists[0];
  const int32_t* rend = lists[0];
  const uint8_t* rbase = stream;
  unsigned which = 0;
  while (static_cast<uint64_t>(end - at) > 2 * kChunk + 64) {
    int32_t* const list = lists[which ^ 1];
    const uint8_t* const base = at;
    const uint8_t* const sbase = at + kChunk;
    const uint8_t* const sstop = sbase + kChunk;
    const uint8_t* pe = base;
    unsigned be = *pe;
    int32_t* we = list;
    const uint8_t* ps = sbase;
    unsigned bs = *ps;
    int32_t* ws = spec;
    while (pe < sbase && ps < sstop && rend - rc >= 2) {
      q = copy_token(q, rbase + (rc[0] >> 1));
      q = copy_token(q, rbase + (rc[1] >> 1));
      rc += 2;
      step_rec(pe, be, we, list, last, base, sbase + kChunk);
      step_rec(ps, bs, ws, spec, nullptr, sbase, sstop);
    }
    while (rc != rend) q = copy_token(q, rbase + (*rc++ >> 1));
    while (pe < sbase && ps < sstop) {
      step_rec(pe, be, we, list, last, base, sbase + kChunk);
      step_rec(ps, bs, ws, spec, nullptr, sbase, sstop);
    }
    while (pe < sbase) step_rec(pe, be, we, list, last, base, sbase + kChunk);
    // The exact chain goes on until it stands on a token of the second chain
    // that is not 0x83; from there on both parse alike.
    const int32_t* r = spec;
    for (;;) {
      const int32_t pos = static_cast<int32_t>(pe - sbase);
      while (r != ws && (*r >> 1) < pos) ++r;
      if (r == ws) break;
      if (*r == pos * 2 && *pe != kRepeatMarker) {
        for (; r != ws; ++r) *we++ = *r + static_cast<int32_t>(2 * kChunk);
        pe = ps;
        break;
      }
      step_rec(pe, be, we, list, last, base, sbase + kChunk);
    }
    if (we != list) last = base + (we[-1] >> 1);
    at = pe;
    rc = list;
    rend = we;
    rbase = base;
    which ^= 1;
  }
  while (rc != rend) q = copy_token(q, rbase + (*rc++ >> 1));
  Chain a{at, q, last, at < end ? *at : 0u};
  while (a.p < end) step_exact(a, end);
  return static_cast<uint64_t>(a.q - output);
}

}  // namespace

uint64_t decode_fast_pair(uint8_t* output, const uint8_t* stream, uint64_t length) {
  return decode_pair_loop<4096, 0>(output, stream, length);
}

uint64_t decode_fast_pair_small(uint8_t* output, const uint8_t* stream, uint64_t length) {
  return decode_pair_loop<64, 0>(output, stream, length);
}

uint64_t pair_ahead8(uint8_t* output, const uint8_t* stream, uint64_t length) {
  return decode_pair_loop<4096, 8>(output, stream, length);
}
uint64_t pair_ahead16(uint8_t* output, const uint8_t* stream, uint64_t length) {
  return decode_pair_loop<4096, 16>(output, stream, length);
}
uint64_t pair_ahead32(uint8_t* output, const uint8_t* stream, uint64_t length) {
  return decode_pair_loop<4096, 32>(output, stream, length);
}

#define TARVOLISK_VARIANT(name, chunk, ahead, ratio) \
  uint64_t name(uint8_t* output, const uint8_t* stream, uint64_t length) { \
    return decode_pair_loop<chunk, ahead, ratio>(output, stream, length); \
  }
#define TARVOLISK_LEAN(name, chunk, ratio) \
  uint64_t name(uint8_t* output, const uint8_t* stream, uint64_t length) { \
    return decode_lean_loop<chunk, ratio>(output, stream, length); \
  }
TARVOLISK_LEAN(lean_1, 4096, 1)
#define TARVOLISK_PIPE(name, chunk) \
  uint64_t name(uint8_t* output, const uint8_t* stream, uint64_t length) { \
    return decode_pipe_loop<chunk>(output, stream, length); \
  }
TARVOLISK_PIPE(pipe_2k, 2048)
TARVOLISK_PIPE(pipe_4k, 4096)
TARVOLISK_PIPE(pipe_1k, 1024)
TARVOLISK_PIPE(pipe_small, 64)
TARVOLISK_LEAN(lean_2, 4096, 2)
TARVOLISK_LEAN(lean_3, 4096, 3)
TARVOLISK_LEAN(lean_1_16k, 16384, 1)
TARVOLISK_LEAN(lean_small, 64, 1)
TARVOLISK_VARIANT(pair_r2, 4096, 0, 2)
TARVOLISK_VARIANT(pair_alone, 0, 0, 1)
TARVOLISK_VARIANT(pair_r3, 4096, 0, 3)
TARVOLISK_VARIANT(pair_r2a16, 4096, 16, 2)
TARVOLISK_VARIANT(pair_r3a16, 4096, 16, 3)
TARVOLISK_VARIANT(pair_r4a16, 4096, 16, 4)
TARVOLISK_VARIANT(pair_1k, 1024, 16, 1)
TARVOLISK_VARIANT(pair_16k, 16384, 16, 1)

}  // namespace tarvolisk::stream
