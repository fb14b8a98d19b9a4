#include "encoder/levels.h"

#include <cstring>
#include <utility>

#include "encoder/fast_parse.h"
#include "encoder/token_forms.h"

namespace tarvolisk::parse {

namespace {

constexpr int32_t kClasses6[] = {4, 8, 12, 16, 24, 36, 64};
constexpr int32_t kClasses7[] = {4, 6, 8, 12, 16, 18, 24, 30, 36, 48, 64};
constexpr int32_t kClasses8[] = {4, 6, 8, 10, 12, 14, 16, 18, 22, 24, 28, 30, 36, 44, 48, 64};

struct OptimalLevel {
  const int32_t* classes;
  int count;
  unsigned take_whole;
};

constexpr OptimalLevel kOptimal[4] = {
    {kClasses6, 7, 64},
    {kClasses7, 11, 128},
    {kClasses8, 16, 192},
    {kClasses8, 16, 256},
};

constexpr FastSettings kFast[4] = {
    {16, 1, 16, 6},
    {17, 1, kMaxTotal, 0},
    {16, 2, kMaxTotal, 0},
    {16, 4, kMaxTotal, 0},
};

OptimalSettings optimal_settings(int level, double weight, const stream::DecodeCosts& costs = kParseCosts) {
  const OptimalLevel& o = kOptimal[level > kGreedyLevel && level <= kMaxLevel ? level - kGreedyLevel - 1 : 3];
  OptimalSettings s;
  s.classes = o.classes;
  s.class_count = o.count;
  s.take_whole = o.take_whole;
  s.weight = weight < 0 ? kDefaultWeight : weight;
  s.costs = costs;
  return s;
}

}  // namespace

ParseResult encode_at_level(const uint8_t* src, uint64_t n, uint8_t* dst, int level, double weight) {
  if (level >= kMinLevel && level < kGreedyLevel) return fast_parse(src, n, dst, kFast[level - kMinLevel]);
  return optimal_parse(src, n, dst, optimal_settings(level, weight));
}

ParseResult encode_within(const uint8_t* src, uint64_t n, uint8_t* dst, int level, uint8_t* given, uint64_t given_size,
                          const stream::DecodeCosts& costs) {
  ParseResult best;
  best.ok = true;
  best.size = given_size;
  // The best stream so far is in `kept`; each parse writes to the other buffer.
  uint8_t* kept = given;
  uint8_t* trial = dst;
  // One sort and class tree for all the parses: they differ by weight only.
  PreviousOccurrences previous;
  if (n != 0 && !build_previous(src, n, optimal_settings(level, 0, costs), previous)) {
    best.ok = false;
    return best;
  }
  // The parse at a weight of w / kWeightScale: true if it fits (then kept).
  const auto fits = [&](int64_t w, ParseResult& r) {
    r = optimal_parse(src, n, trial, optimal_settings(level, static_cast<double>(w) / kWeightScale, costs), previous);
    if (!r.ok || r.size > given_size) return false;
    best = r;
    std::swap(kept, trial);
    return true;
  };
  constexpr int kCount = static_cast<int>(sizeof kSearchWeights / sizeof kSearchWeights[0]);
  // kSearchWeights[low] fits (low = -1: none known to), kSearchWeights[high] does not.
  int low = -1, high = kCount;
  ParseResult r;
  while (n != 0 && high - low > 1) {
    const int mid = low + (high - low) / 2;
    if (fits(fixed_weight(kSearchWeights[mid]), r)) {
      low = mid;
    } else {
      if (!r.ok) return r;
      high = mid;
    }
  }
  // Then the gap between the two by halves, in fixed point.
  if (low >= 0 && high < kCount) {
    int64_t w0 = fixed_weight(kSearchWeights[low]), w1 = fixed_weight(kSearchWeights[high]);
    for (int step = 0; step < kRefinements && w1 - w0 > 1; ++step) {
      const int64_t mid = w0 + (w1 - w0) / 2;
      if (fits(mid, r)) {
        w0 = mid;
      } else {
        if (!r.ok) return r;
        w1 = mid;
      }
    }
  }
  if (kept != dst) std::memcpy(dst, kept, best.size);
  return best;
}

}  // namespace tarvolisk::parse
