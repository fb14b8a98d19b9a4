#include "encoder/levels.h"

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

}  // namespace

ParseResult encode_at_level(const uint8_t* src, uint64_t n, uint8_t* dst, int level, double weight) {
  if (level >= kMinLevel && level < kGreedyLevel) return fast_parse(src, n, dst, kFast[level - kMinLevel]);
  const OptimalLevel& o = kOptimal[level > kGreedyLevel && level <= kMaxLevel ? level - kGreedyLevel - 1 : 3];
  OptimalSettings s;
  s.classes = o.classes;
  s.class_count = o.count;
  s.take_whole = o.take_whole;
  s.weight = weight < 0 ? kDefaultWeight : weight;
  return optimal_parse(src, n, dst, s);
}

}  // namespace tarvolisk::parse
