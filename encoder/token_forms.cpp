#include "encoder/token_forms.h"

#include <cmath>
#include <cstring>

#include "stream/token_format.h"

namespace tarvolisk::parse {

namespace {
int64_t fixed(double cost) { return static_cast<int64_t>(std::llround(cost * kCostScale)); }
}  // namespace

FixedCosts fixed_costs(const DecodeCosts& c) {
  return {fixed(c.common),     fixed(c.literal7),     fixed(c.literal7_after7),
          fixed(c.wide_match), fixed(c.marker_group), fixed(c.marker)};
}

int64_t fixed_weight(double weight) {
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
  const uint64_t high = (k - m) / 6;
  const auto cost = [&](uint64_t j) {
    return static_cast<int64_t>(m - j) * c.common +
           (j > 0 ? c.literal7 + static_cast<int64_t>(j - 1) * c.literal7_after7 : 0);
  };
  // The cost is linear in j from j = 1 on: one of its ends, or no 7 at all.
  uint64_t j = low;
  const uint64_t ends[2] = {low > 0 ? low : (high > 0 ? 1 : 0), high};
  for (const uint64_t e : ends)
    if (cost(e) < cost(j)) j = e;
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
  for (unsigned k = 0; k < f.bytes; ++k) dst[k] = static_cast<uint8_t>(v >> (8 * k));
  std::memset(dst + f.bytes, stream::kRepeatMarker, repeats);
  return f.bytes + uint64_t{repeats};
}

}  // namespace tarvolisk::parse
