// The match forms the parses choose from, derived from the token table of the
// stream (stream/token_table.h): every (kind, token length, unit) the format
// has, with the bits of the token other than D, and the writer of a chosen
// sequence of literal stretches and matches.
#pragma once

#include <cstdint>
#include <cstring>

#include "stream/decode_costs.h"
#include "stream/token_table.h"

namespace tarvolisk::parse {

struct Form {
  stream::TokenKind kind = stream::TokenKind::short_match;
  uint8_t bytes = 0;         // token length in the stream
  uint8_t unit = 0;          // U
  uint8_t offset_start = 0;  // bit of D's lowest bit in the token's little-endian word
  uint8_t offset_bits = 0;
  bool repeatable = false;
  uint64_t pattern = 0;  // the token's bits other than D

  constexpr uint64_t max_d() const { return (uint64_t{1} << offset_bits) - 1; }
  constexpr uint64_t token(uint64_t d) const { return pattern | (d << offset_start); }
  constexpr bool wide() const {
    return kind == stream::TokenKind::match18or28 || kind == stream::TokenKind::match64;
  }
};

// Repeat markers a parse writes after one token at most, and the longest
// total: the densest token of the format (a Match64 and 10 markers).
constexpr unsigned kMaxRepeats = 10;
constexpr unsigned kMaxTotal = 704;
constexpr unsigned kMinMatch = 4;

struct FormList {
  Form f[48];
  unsigned count = 0;

  constexpr FormList() : f{} {
    using stream::kForms;
    for (unsigned b = 0; b < 256; ++b) {
      // 0x83 opens a Match64 only where no marker can stand: never written.
      if (b == stream::kRepeatMarker) continue;
      if (b == stream::kMatch18or28Byte) {
        for (unsigned s = 0; s < 8; ++s) add(kForms.match18or28[s], b | (s << 8));
      } else {
        add(kForms.by_first[b], b);
      }
    }
  }

 private:
  constexpr void add(const stream::TokenShape& t, uint64_t first_bytes) {
    if (t.literal) return;
    for (unsigned i = 0; i < count; ++i)
      if (f[i].kind == t.kind && f[i].bytes == t.bytes && f[i].unit == t.unit) return;
    Form x;
    x.kind = t.kind;
    x.bytes = static_cast<uint8_t>(t.bytes);
    x.unit = static_cast<uint8_t>(t.unit);
    x.offset_start = static_cast<uint8_t>(t.offset_start());
    x.offset_bits = static_cast<uint8_t>(t.offset_bits());
    x.repeatable = t.repeatable;
    x.pattern = first_bytes & ((uint64_t{1} << t.offset_start()) - 1);
    f[count++] = x;
  }
};

inline constexpr FormList kFormList{};

// Every form read back through the token table is itself, with its D, for
// the largest D of its window.
constexpr bool forms_read_back() {
  for (unsigned i = 0; i < kFormList.count; ++i) {
    const Form& x = kFormList.f[i];
    const uint64_t v = x.token(x.max_d());
    uint8_t b[8] = {};
    for (unsigned k = 0; k < 8; ++k) b[k] = static_cast<uint8_t>(v >> (8 * k));
    if (x.offset_start + x.offset_bits != 8u * x.bytes) return false;
    const stream::TokenShape t = stream::shape_of(b[0], b[1]);
    if (t.kind != x.kind || t.bytes != x.bytes || t.unit != x.unit || stream::offset_of(b, t) != x.max_d())
      return false;
    if (b[0] == stream::kRepeatMarker) return false;
  }
  return kFormList.count == 37;
}
static_assert(forms_read_back(), "the parses' forms must be the token table's");

// Prices in fixed point, the same on every machine: a stream byte is
// kByteScale, a common token's decode time weight * kCostScale.
constexpr int64_t kCostScale = 16;
constexpr int64_t kWeightScale = 256;
constexpr int64_t kByteScale = kCostScale * kWeightScale;

// The decode costs of stream/decode_costs.h in 1/kCostScale of a common token.
struct FixedCosts {
  int64_t common, literal_run7, literal_run7_next, long_form, marker_group, further_marker;
};
FixedCosts fixed_costs(const stream::DecodeCosts& c);

// The costs the parses weigh: the checked decoder's, through which every
// stream from outside is decoded.
inline constexpr stream::DecodeCosts kParseCosts = stream::kCheckedDecodeCosts;

// The decode cost of one match token of form f with `repeats` markers.
int64_t match_cost(const Form& f, unsigned repeats, const FixedCosts& c);

// The decode cost (1/kCostScale) of the stream s[0, n) under c: each token
// priced as the parses price it. The stream is walked by its first bytes
// alone; a token cut off by the end is priced as if whole.
int64_t stream_cost(const uint8_t* s, uint64_t n, const FixedCosts& c);

// The largest decode weight a parse takes (decode cost units per stream
// byte), and a weight in 1/kWeightScale (0 .. kMaxWeight).
constexpr double kMaxWeight = 64.0;
int64_t fixed_weight(double weight);

// How a stretch of k literals is written: its runs are as few as the bound
// allows (ceil(k / 7)), and of them `sevens` are runs of 7, written first and
// back to back (a single one costs literal_run7, each of two or more
// literal_run7_next).
struct Stretch {
  uint64_t runs = 0;
  uint64_t sevens = 0;
  int64_t cost = 0;  // decode cost, 1/kCostScale
};
Stretch literal_stretch(uint64_t k, const FixedCosts& c);

// One chosen step: `literals` bytes as literals, then (form < count) a match of
// `form` with `repeats` markers at distance d.
struct Step {
  uint64_t literals = 0;
  uint64_t d = 0;
  uint8_t form = 0xFF;
  uint8_t repeats = 0;
};

// Bytes equal at a and b from `from` on, up to `limit` (at least `from`).
inline uint64_t common_length(const uint8_t* a, const uint8_t* b, uint64_t from, uint64_t limit) {
  uint64_t i = from;
  while (i + 8 <= limit) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return i + static_cast<uint64_t>(__builtin_ctzll(x ^ y) >> 3);
    i += 8;
  }
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}

// Bits of an offset d > 0.
inline unsigned offset_width(uint64_t d) { return 64 - static_cast<unsigned>(__builtin_clzll(d)); }

// Writes a stretch of literals (src, k bytes) at dst; returns the bytes written.
uint64_t write_literals(uint8_t* dst, const uint8_t* src, uint64_t k, const FixedCosts& c);
// Writes a match token and its markers; returns the bytes written.
uint64_t write_match(uint8_t* dst, const Form& f, uint64_t d, unsigned repeats);

}  // namespace tarvolisk::parse
