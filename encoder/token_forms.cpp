/*
 * Turns decode costs and weights into integers, prices literal stretches and match tokens with
 * them, and writes both as stream bytes. write_literals asks literal_stretch for the split again
 * instead of being handed it, so a caller must pass the same costs for pricing and writing, or the
 * bytes may differ from the price. stream_cost works backwards, from finished bytes to their cost.
 * Nothing is kept between calls.
 */
#include "encoder/token_forms.h"

#include <cmath>
#include <cstring>

#include "stream/token_format.h"

namespace tarvolisk::parse {

namespace {
int64_t fixed(double cost) { return static_cast<int64_t>(std::llround(cost * kCostScale)); }
}  // namespace

FixedCosts fixed_costs(const stream::DecodeCosts& c) {
  return {fixed(c.common),    fixed(c.literal_run7),  fixed(c.literal_run7_next),
          fixed(c.long_form), fixed(c.marker_group), fixed(c.further_marker)};
}

int64_t match_cost(const Form& f, unsigned repeats, const FixedCosts& c) {
  // Markers after a long form cost each as a further one; after a common
  // token the first opens a group.
  if (f.wide()) return c.long_form + static_cast<int64_t>(repeats) * c.further_marker;
  if (repeats == 0) return c.common;
  return c.common + c.marker_group + static_cast<int64_t>(repeats - 1) * c.further_marker;
}

int64_t stream_cost(const uint8_t* s, uint64_t n, const FixedCosts& c) {
  int64_t cost = 0;
  bool previous_seven = false;
  for (uint64_t pos = 0; pos < n;) {
    const uint8_t first = s[pos];
    const stream::TokenShape t =
        stream::shape_of(first, first == stream::kMatch18or28Byte && pos + 1 < n ? s[pos + 1] : 0);
    pos += t.bytes;
    unsigned markers = 0;
    // Only after a repeatable token is this byte a marker; elsewhere it opens a token of its own.
    if (t.repeatable)
      while (pos < n && s[pos] == stream::kRepeatMarker) ++pos, ++markers;
    const bool seven = first == stream::kLongestLiteralRun;
    if (seven) {
      // Looks both ways, as pos is already past this run: the first of several adjacent 7s costs
      // literal_run7_next too.
      const bool beside = previous_seven || (pos < n && s[pos] == stream::kLongestLiteralRun);
      cost += beside ? c.literal_run7_next : c.literal_run7;
    } else if (t.literal) {
      cost += c.common;
    } else {
      Form f;
      f.kind = t.kind;
      cost += match_cost(f, markers, c);
    }
    previous_seven = seven;
  }
  return cost;
}

int64_t fixed_weight(double weight) {
  // Negated so that NaN also gives 0.
  if (!(weight >= 0)) return 0;
  if (weight > kMaxWeight) weight = kMaxWeight;
  return static_cast<int64_t>(std::llround(weight * kWeightScale));
}

Stretch literal_stretch(uint64_t k, const FixedCosts& c) {
  Stretch best;
  if (k == 0) return best;
  const uint64_t m = (k + 6) / 7;
  // j runs of 7 leave k - 7j literals for m - j runs of 1 to 6 each.
  const uint64_t low = k > 6 * m ? k - 6 * m : 0;
  // The other m - j runs must hold 1 to 6 literals each, which bounds j on both sides: k = 15
  // gives m = 3, low = 0, high = 2.
  const uint64_t high = (k - m) / 6;
  const auto cost = [&](uint64_t j) {
    const int64_t sevens = j == 1 ? c.literal_run7 : static_cast<int64_t>(j) * c.literal_run7_next;
    return static_cast<int64_t>(m - j) * c.common + sevens;
  };
  // The cost is linear in j from j = 2 on: one of its ends, or 0 or 1 runs of 7.
  uint64_t j = low;
  // A candidate out of range falls back to low, and a tie keeps the earlier choice.
  const uint64_t tries[4] = {high, low < 2 && high >= 2 ? 2 : low, low < 1 && high >= 1 ? 1 : low, low};
  for (const uint64_t t : tries)
    if (cost(t) < cost(j)) j = t;
  best.runs = m;
  best.sevens = j;
  best.cost = cost(j);
  return best;
}

uint64_t write_literals(uint8_t* dst, const uint8_t* src, uint64_t k, const FixedCosts& c) {
  if (k == 0) return 0;
  const Stretch s = literal_stretch(k, c);
  uint8_t* out = dst;
  for (uint64_t i = 0; i < s.sevens; ++i) {
    *out++ = stream::literal_run_header(stream::kMaxLiteralRun);
    std::memcpy(out, src, stream::kMaxLiteralRun);
    out += stream::kMaxLiteralRun;
    src += stream::kMaxLiteralRun;
  }
  // The rest in runs of 1 to 6, as even as they come.
  uint64_t left = k - 7 * s.sevens;
  for (uint64_t runs = s.runs - s.sevens; runs > 0; --runs) {
    // Rounding up keeps each run within 1 to 6: 16 literals in 3 runs become 6, 5, 5.
    const unsigned n = static_cast<unsigned>((left + runs - 1) / runs);
    *out++ = stream::literal_run_header(n);
    std::memcpy(out, src, n);
    out += n;
    src += n;
    left -= n;
  }
  return static_cast<uint64_t>(out - dst);
}

uint64_t write_match(uint8_t* dst, const Form& f, uint64_t d, unsigned repeats) {
  const uint64_t v = f.token(d);
  // Lowest byte first, whatever the machine's byte order.
  for (unsigned k = 0; k < f.bytes; ++k) dst[k] = static_cast<uint8_t>(v >> (8 * k));
  std::memset(dst + f.bytes, stream::kRepeatMarker, repeats);
  return f.bytes + uint64_t{repeats};
}

}  // namespace tarvolisk::parse
