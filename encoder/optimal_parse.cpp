#include "encoder/optimal_parse.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "encoder/token_forms.h"
#include "matchfinder/previous_occurrences.h"
#include "stream/token_format.h"

namespace tarvolisk::parse {

namespace {

constexpr int64_t kUnreached = INT64_MAX / 4;
// Stretches up to this long are priced one by one; longer ones hold at
// least two runs of 7 however they are written, which makes their price
// linear in their length for each length modulo 7.
constexpr uint64_t kShortStretch = 49;

// For each offset width, the forms worth trying: per (kind, unit) the
// shortest token whose window holds such offsets.
struct UsefulForms {
  uint8_t list[41][48] = {};
  uint8_t count[41] = {};
  UsefulForms() {
    for (unsigned bits = 1; bits <= 40; ++bits) {
      for (unsigned i = 0; i < kFormList.count; ++i) {
        const Form& f = kFormList.f[i];
        if (f.offset_bits < bits) continue;
        bool better_known = false;
        for (unsigned j = 0; j < kFormList.count; ++j) {
          const Form& g = kFormList.f[j];
          if (j != i && g.kind == f.kind && g.unit == f.unit && g.offset_bits >= bits &&
              (g.bytes < f.bytes || (g.bytes == f.bytes && j < i)))
            better_known = true;
        }
        if (!better_known) list[bits][count[bits]++] = static_cast<uint8_t>(i);
      }
    }
  }
};

const UsefulForms& useful_forms() {
  static const UsefulForms forms;
  return forms;
}

struct Candidate {
  uint64_t d;
  uint64_t reach;  // the longest total it can carry: min(equal bytes, d, 704)
};

template <class T>
std::unique_ptr<T[]> table(uint64_t count) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[count]);
}

}  // namespace

bool build_previous(const uint8_t* src, uint64_t n, const OptimalSettings& settings, PreviousOccurrences& previous) {
  const PreviousOccurrences::Sort sort =
      settings.comparison_sort ? PreviousOccurrences::Sort::comparison : PreviousOccurrences::Sort::automatic;
  return previous.build(src, n, settings.classes, settings.class_count, sort);
}

ParseResult optimal_parse(const uint8_t* src, uint64_t n, uint8_t* dst, const OptimalSettings& settings) {
  if (n == 0) {
    ParseResult empty;
    empty.ok = true;
    return empty;
  }
  PreviousOccurrences previous;
  if (!build_previous(src, n, settings, previous)) return ParseResult{};
  return optimal_parse(src, n, dst, settings, previous);
}

ParseResult optimal_parse(const uint8_t* src, uint64_t n, uint8_t* dst, const OptimalSettings& settings,
                          PreviousOccurrences& previous) {
  ParseResult result;
  if (n == 0) {
    result.ok = true;
    return result;
  }
  const FixedCosts c = fixed_costs(settings.costs);
  const int64_t w = fixed_weight(settings.weight);
  const UsefulForms& useful = useful_forms();
  const int classes = settings.class_count;
  previous.restart();

  std::unique_ptr<int64_t[]> price = table<int64_t>(n + 1);  // at the ends of matches (and 0)
  std::unique_ptr<uint64_t[]> from = table<uint64_t>(n + 1);  // the end of the match before the stretch up to here
  std::unique_ptr<uint64_t[]> dist = table<uint64_t>(n + 1);  // the match that ends here: its D,
  std::unique_ptr<uint16_t[]> how = table<uint16_t>(n + 1);   // its form | markers << 8
  if (!price || !from || !dist || !how) return result;
  std::fill(price.get(), price.get() + n + 1, kUnreached);
  price[0] = 0;

  // Stretch prices: short ones from a table, long ones through one minimum
  // per residue of their start modulo 7.
  int64_t short_price[kShortStretch + 1];
  for (uint64_t k = 0; k <= kShortStretch; ++k) {
    const Stretch s = literal_stretch(k, c);
    short_price[k] = static_cast<int64_t>(k + s.runs) * kByteScale + w * s.cost;
  }
  // A long stretch from e to s, m = ceil((s - e) / 7) runs, t = 7m - (s - e):
  // (s - e + m) bytes and m * next + tau(t) * (common - next) of decode
  // cost, tau(t) its runs shorter than 7 (next: a run of 7 beside another).
  const bool sevens_cheap = c.literal_run7_next < c.common;
  const int64_t per_run = kByteScale + w * c.literal_run7_next;
  int64_t residue_best[7];
  uint64_t residue_from[7] = {};
  std::fill(residue_best, residue_best + 7, kUnreached);

  const auto stretch_to = [&](uint64_t s, uint64_t& best_from) {
    int64_t best = kUnreached;
    if (s > kShortStretch) {
      const uint64_t e = s - kShortStretch - 1;
      if (price[e] < kUnreached) {
        const int64_t key = price[e] - static_cast<int64_t>(e) * kByteScale - static_cast<int64_t>(e / 7) * per_run;
        if (key <= residue_best[e % 7]) {
          residue_best[e % 7] = key;
          residue_from[e % 7] = e;
        }
      }
      const uint64_t b = s / 7, q = s % 7;
      for (uint64_t r = 0; r < 7; ++r) {
        if (residue_best[r] >= kUnreached) continue;
        const uint64_t delta = q > r ? 1 : 0;
        const uint64_t t = 7 * delta + r - q;
        const int64_t tau = sevens_cheap ? (t > 0 ? 1 : 0) : static_cast<int64_t>(t);
        const int64_t v = residue_best[r] + static_cast<int64_t>(s) * kByteScale +
                          static_cast<int64_t>(b + delta) * per_run +
                          w * tau * (c.common - c.literal_run7_next);
        if (v < best) {
          best = v;
          best_from = residue_from[r];
        }
      }
    }
    // Unreached ends stay above every price: kUnreached plus a stretch does
    // not overflow. The least first, without branches; then the shortest
    // stretch that gives it.
    const uint64_t nearest = std::min<uint64_t>(s, kShortStretch);
    const int64_t* before_s = price.get() + s;
    int64_t least = kUnreached * 2;
    for (uint64_t k = 0; k <= nearest; ++k) least = std::min(least, before_s[-static_cast<int64_t>(k)] + short_price[k]);
    if (least <= best) {
      uint64_t k = 0;
      while (before_s[-static_cast<int64_t>(k)] + short_price[k] != least) ++k;
      best_from = s - k;
      best = least;
    }
    return best;
  };

  uint64_t answers[PreviousOccurrences::kMaxKeySizes];
  Candidate found[2 * PreviousOccurrences::kMaxKeySizes + 2];
  uint64_t skip_until = 0;

  for (uint64_t s = 0; s < n; ++s) {
    previous.sweep(s, answers);
    uint64_t before = 0;
    const int64_t here = stretch_to(s, before);
    from[s] = before;
    if (s < skip_until || n - s < kMinMatch) continue;
    const uint64_t limit = std::min<uint64_t>(kMaxTotal, n - s);

    // The nearest occurrence of each length class, and the equal bytes at it.
    int count = 0;
    uint64_t last_d = 0, last_period = 0;
    const auto add = [&](uint64_t d, uint64_t known) {
      if (d > stream::kMaxOffset) return;  // beyond every window
      const uint64_t equal = common_length(src + s - d, src + s, known, limit);
      const uint64_t reach = std::min(equal, d);
      if (reach >= kMinMatch) found[count++] = {d, reach};
    };
    for (int k = 0; k < classes; ++k) {
      if (answers[k] == 0) break;
      const uint64_t d = s - (answers[k] - 1);
      const uint64_t size = static_cast<uint64_t>(settings.classes[k]);
      if (d >= size) {
        // The same occurrence as the class before: its equal bytes are known.
        if (d != last_d) add(d, size);
        last_d = d;
      } else {
        // A period shorter than the class: its first multiple that holds the
        // class, and (once per period: the longer classes see the same one
        // while the period lasts) the first that holds the longest match
        // here, or the furthest the input allows, where they reach.
        const uint64_t first = d * ((size + d - 1) / d);
        const uint64_t whole = d * ((limit + d - 1) / d);
        const uint64_t longest = whole <= s ? whole : s / d * d;
        if (first <= s) add(first, 0);
        if (longest > first && d != last_period) add(longest, 0);
        last_period = d;
      }
    }
    if (count == 0) continue;
    std::sort(found, found + count, [](const Candidate& a, const Candidate& b) {
      return a.d < b.d || (a.d == b.d && a.reach > b.reach);
    });

    uint64_t served = kMinMatch - 1;  // totals up to here have a nearer candidate
    uint64_t longest_total = 0;
    for (int i = 0; i < count; ++i) {
      const Candidate& m = found[i];
      if (m.reach <= served) continue;
      const unsigned bits = offset_width(m.d);
      for (unsigned j = 0; j < useful.count[bits]; ++j) {
        const unsigned fi = useful.list[bits][j];
        const Form& f = kFormList.f[fi];
        const unsigned most = f.repeatable ? kMaxRepeats : 0;
        for (unsigned r = 0; r <= most; ++r) {
          const uint64_t total = uint64_t{f.unit} * (1 + r);
          if (total > m.reach) break;
          if (total <= served) continue;
          longest_total = std::max(longest_total, total);
          const int64_t v = here + (f.bytes + r) * kByteScale + w * match_cost(f, r, c);
          const uint64_t end = s + total;
          if (v < price[end]) {
            price[end] = v;
            dist[end] = m.d;
            how[end] = static_cast<uint16_t>(fi | (r << 8));
          }
        }
      }
      served = m.reach;
    }
    // Taken whole, as far as a token reaches: no match starts inside it.
    if (served >= settings.take_whole) skip_until = s + longest_total;
  }
  uint64_t last = 0;
  result.price = stretch_to(n, last);
  from[n] = last;

  // Back from the end: the ends of the chosen matches, kept in the price table
  // (no longer needed), then written from the front.
  uint64_t matches = 0;
  for (uint64_t e = from[n]; e > 0;) {
    price[matches++] = static_cast<int64_t>(e);
    const Form& f = kFormList.f[how[e] & 0xFF];
    e = from[e - uint64_t{f.unit} * (1 + (how[e] >> 8))];
  }
  uint64_t pos = 0, out = 0;
  while (matches > 0) {
    const uint64_t e = static_cast<uint64_t>(price[--matches]);
    const Form& f = kFormList.f[how[e] & 0xFF];
    const unsigned r = how[e] >> 8;
    const uint64_t start = e - uint64_t{f.unit} * (1 + r);
    out += write_literals(dst + out, src + pos, start - pos, c);
    out += write_match(dst + out, f, dist[e], r);
    pos = e;
  }
  out += write_literals(dst + out, src + pos, n - pos, c);
  result.ok = true;
  result.size = out;
  return result;
}

}  // namespace tarvolisk::parse
