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
TARVOLISK_VARIANT(pair_r2, 4096, 0, 2)
TARVOLISK_VARIANT(pair_alone, 0, 0, 1)
TARVOLISK_VARIANT(pair_r3, 4096, 0, 3)
TARVOLISK_VARIANT(pair_r2a16, 4096, 16, 2)
TARVOLISK_VARIANT(pair_r3a16, 4096, 16, 3)
TARVOLISK_VARIANT(pair_r4a16, 4096, 16, 4)
TARVOLISK_VARIANT(pair_1k, 1024, 16, 1)
TARVOLISK_VARIANT(pair_16k, 16384, 16, 1)

}  // namespace tarvolisk::stream
