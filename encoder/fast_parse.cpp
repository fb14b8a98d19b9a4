#include "encoder/fast_parse.h"

#include <cstring>
#include <memory>
#include <new>

#include "encoder/token_forms.h"

namespace tarvolisk::parse {

namespace {

struct Choice {
  uint8_t form = 0;
  uint8_t repeats = 0;
  uint16_t total = 0;  // 0: none
};

// For every offset width and every reach (the bytes a match at that distance
// may cover), the token that saves the most stream bytes; ties go to the
// longer total, then to the cheaper decoding.
struct BestTokens {
  Choice at[41][kMaxTotal + 1] = {};
  BestTokens() {
    for (unsigned bits = 1; bits <= 40; ++bits) {
      for (unsigned i = 0; i < kFormList.count; ++i) {
        const Form& f = kFormList.f[i];
        if (f.offset_bits < bits) continue;
        const unsigned most = f.repeatable ? kMaxRepeats : 0;
        for (unsigned r = 0; r <= most; ++r) {
          const unsigned total = f.unit * (1 + r);
          if (total > kMaxTotal) break;
          Choice& c = at[bits][total];
          const int saving = static_cast<int>(total) - static_cast<int>(f.bytes + r);
          const Form& g = kFormList.f[c.form];
          const int known = c.total ? static_cast<int>(c.total) - static_cast<int>(g.bytes + c.repeats) : -1;
          const bool cheaper = c.total && (!f.wide() && g.wide());
          if (saving > known || (saving == known && cheaper)) c = {static_cast<uint8_t>(i), static_cast<uint8_t>(r),
                                                                   static_cast<uint16_t>(total)};
        }
      }
      // A reach takes the best of the totals up to it.
      for (unsigned reach = 1; reach <= kMaxTotal; ++reach) {
        const Choice& below = at[bits][reach - 1];
        Choice& here = at[bits][reach];
        if (!below.total) continue;
        const Form& f = kFormList.f[below.form];
        const int keep = static_cast<int>(below.total) - static_cast<int>(f.bytes + below.repeats);
        const Form& g = kFormList.f[here.form];
        const int mine = here.total ? static_cast<int>(here.total) - static_cast<int>(g.bytes + here.repeats) : -1;
        if (keep > mine) here = below;
      }
    }
  }
};

const BestTokens& best_tokens() {
  static const BestTokens tokens;
  return tokens;
}

uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

struct Match {
  uint64_t d = 0;
  uint64_t start = 0;
  Choice c;
  int saving() const {
    return c.total ? static_cast<int>(c.total) - static_cast<int>(kFormList.f[c.form].bytes + c.repeats) : 0;
  }
};

}  // namespace

ParseResult fast_parse(const uint8_t* src, uint64_t n, uint8_t* dst, const FastSettings& settings) {
  ParseResult result;
  const FixedCosts costs = fixed_costs(kParseCosts);
  const BestTokens& best = best_tokens();
  const unsigned bits = settings.hash_bits;
  // Positions are kept by their low 32 bits: a distance is the difference
  // modulo 2^32, and every candidate is compared before it is taken.
  const unsigned ways = settings.ways;
  std::unique_ptr<uint32_t[]> table(new (std::nothrow) uint32_t[ways << bits]);
  if (!table) return result;
  std::memset(table.get(), 0, (sizeof(uint32_t) * ways) << bits);
  const auto slot = [&](uint64_t p) { return (load32(src + p) * 2654435761u) >> (32 - bits); };

  // The best match at distance d that covers p, starting at p or up to `back`
  // bytes earlier (the literals before it); nothing when there is none.
  const auto try_at = [&](uint64_t p, uint64_t d, uint64_t back, Match& m) {
    if (d == 0 || d > p || load32(src + p) != load32(src + p - d)) return;
    uint64_t start = p;
    while (start > back && start > d && src[start - 1] == src[start - 1 - d]) --start;
    const uint64_t limit = n - start < kMaxTotal ? n - start : kMaxTotal;
    uint64_t reach = common_length(src + start - d, src + start, 0, limit);
    if (reach > d) reach = d;
    if (reach < kMinMatch || start + reach <= p) return;
    Match x;
    x.d = d;
    x.start = start;
    x.c = best.at[offset_width(d)][reach];
    if (x.saving() > m.saving()) m = x;
  };
  const auto search = [&](uint64_t p, uint64_t back, uint64_t last_d) {
    Match m;
    try_at(p, last_d, back, m);
    uint32_t* bucket = table.get() + size_t{slot(p)} * ways;
    for (unsigned i = 0; i < ways; ++i) try_at(p, static_cast<uint32_t>(p - bucket[i]), back, m);
    if (ways > 1) std::memmove(bucket + 1, bucket, sizeof(uint32_t) * (ways - 1));
    bucket[0] = static_cast<uint32_t>(p);
    return m;
  };

  uint64_t anchor = 0, out = 0, p = 0, last_d = 0, misses = 0;
  while (n >= 8 && p <= n - 8) {
    Match m = search(p, anchor, last_d);
    if (m.c.total == 0) {
      ++misses;
      p += settings.skip_shift ? 1 + (misses >> settings.skip_shift) : 1;
      continue;
    }
    misses = 0;
    if (m.c.total < settings.lazy_below && p + 1 <= n - 8) {
      const Match next = search(p + 1, anchor, last_d);
      if (next.saving() > m.saving() + 1) m = next;
    }
    out += write_literals(dst + out, src + anchor, m.start - anchor, costs);
    out += write_match(dst + out, kFormList.f[m.c.form], m.d, m.c.repeats);
    const uint64_t end = m.start + m.c.total;
    // Keys inside the match: the one two bytes before its end.
    if (end - 2 > p && end - 2 <= n - 8) {
      uint32_t* bucket = table.get() + size_t{slot(end - 2)} * ways;
      if (ways > 1) std::memmove(bucket + 1, bucket, sizeof(uint32_t) * (ways - 1));
      bucket[0] = static_cast<uint32_t>(end - 2);
    }
    last_d = m.d;
    p = anchor = end;
  }
  out += write_literals(dst + out, src + anchor, n - anchor, costs);
  result.ok = true;
  result.size = out;
  return result;
}

}  // namespace tarvolisk::parse
