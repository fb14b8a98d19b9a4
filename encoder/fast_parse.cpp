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

uint64_t equal_bytes(const uint8_t* a, const uint8_t* b, uint64_t limit) {
  uint64_t i = 0;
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

unsigned bit_width(uint64_t d) { return 64 - static_cast<unsigned>(__builtin_clzll(d)); }

struct Match {
  uint64_t d = 0;
  Choice c;
  int saving() const {
    return c.total ? static_cast<int>(c.total) - static_cast<int>(kFormList.f[c.form].bytes + c.repeats) : 0;
  }
};

}  // namespace

ParseResult fast_parse(const uint8_t* src, uint64_t n, uint8_t* dst, const FastSettings& settings) {
  ParseResult result;
  const FixedCosts costs = fixed_costs(kDecodeCosts);
  const BestTokens& best = best_tokens();
  const unsigned bits = settings.hash_bits;
  // Positions are kept by their low 32 bits: a distance is the difference
  // modulo 2^32, and every candidate is compared before it is taken.
  std::unique_ptr<uint32_t[]> table(new (std::nothrow) uint32_t[size_t{1} << bits]);
  if (!table) return result;
  std::memset(table.get(), 0, sizeof(uint32_t) << bits);
  const auto slot = [&](uint64_t p) { return (load32(src + p) * 2654435761u) >> (32 - bits); };

  // The best match at p at distance d (nothing when it is not one).
  const auto try_at = [&](uint64_t p, uint64_t d, Match& m) {
    if (d == 0 || d > p) return;
    const uint64_t limit = n - p < kMaxTotal ? n - p : kMaxTotal;
    uint64_t reach = equal_bytes(src + p - d, src + p, limit);
    if (reach > d) reach = d;
    if (reach < kMinMatch) return;
    Match x;
    x.d = d;
    x.c = best.at[bit_width(d)][reach];
    if (x.saving() > m.saving()) m = x;
  };
  const auto search = [&](uint64_t p, uint64_t last_d) {
    Match m;
    try_at(p, last_d, m);
    const uint32_t h = slot(p);
    try_at(p, static_cast<uint32_t>(p - table[h]), m);
    table[h] = static_cast<uint32_t>(p);
    return m;
  };

  uint64_t anchor = 0, out = 0, p = 0, last_d = 0, misses = 0;
  while (n >= 8 && p <= n - 8) {
    Match m = search(p, last_d);
    if (m.c.total == 0) {
      ++misses;
      p += settings.skip_shift ? 1 + (misses >> settings.skip_shift) : 1;
      continue;
    }
    misses = 0;
    if (settings.lazy && p + 1 <= n - 8) {
      const Match next = search(p + 1, last_d);
      if (next.saving() > m.saving() + 1) {
        m = next;
        p += 1;
      }
    }
    out += write_literals(dst + out, src + anchor, p - anchor, costs);
    out += write_match(dst + out, kFormList.f[m.c.form], m.d, m.c.repeats);
    const uint64_t end = p + m.c.total;
    // Keys inside the match: the one two bytes before its end.
    if (end - 2 > p && end - 2 <= n - 8) table[slot(end - 2)] = static_cast<uint32_t>(end - 2);
    last_d = m.d;
    p = anchor = end;
  }
  out += write_literals(dst + out, src + anchor, n - anchor, costs);
  result.ok = true;
  result.size = out;
  return result;
}

}  // namespace tarvolisk::parse
