// The straightforward form of FindSubstring (each method written directly from its rules,
// tables cleared on the stack at every call), kept so that the benchmark can set the tuned
// routine beside it in one run. Same results by construction; only the speed differs.
#include "matchfinder/find_substring.h"

#include <cstring>


namespace tarvolisk::plain {

SubstringMethod plain_method(uint64_t h, uint64_t n);
NeedleStretch plain_choose_stretch(const uint8_t* needle, uint64_t n);
const uint8_t* FindSubstringPlain(const uint8_t* haystack, const uint8_t* needle, uint64_t h, uint64_t n);

namespace {

constexpr uint64_t kShortHaystackEnd = 777;     // method A below this haystack length
constexpr uint64_t kBitmapHaystackEnd = 77777;  // 2-gram bitmap below, byte table from here on
constexpr uint64_t kLongNeedle = 20;            // method C from this needle length on
constexpr uint64_t kShortStretchMax = 19;       // stretches up to this length filter on 2-grams
constexpr uint64_t kStretchEnough = 128;        // a stretch longer than this ends the choice

inline uint32_t load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint32_t load16(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
}

inline uint32_t four_gram_hash(uint32_t x) { return (x + (x >> 15)) & 0xFFFFu; }

// Pattern `pat` of c >= 4 bytes at `at`: the first 4 bytes, then 4-byte groups from the end
// (pattern offsets c - 4, c - 8, ... down to the last one that is not negative).
inline bool pattern_at(const uint8_t* at, const uint8_t* pat, uint64_t c) {
  if (load32(at) != load32(pat)) return false;
  uint64_t k = c - 4;
  for (;;) {
    if (load32(at + k) != load32(pat + k)) return false;
    if (k < 4) return true;
    k -= 4;
  }
}

// Needles below 4 bytes lie outside what the match finder asks for; they get a plain scan so
// that no 4-byte read runs past the needle. An empty needle occurs at offset 0.
const uint8_t* plain_search(const uint8_t* hay, const uint8_t* needle, uint64_t h, uint64_t n) {
  if (n == 0) return hay;
  for (uint64_t i = 0; i + n <= h; ++i) {
    uint64_t k = 0;
    while (k < n && hay[i + k] == needle[k]) ++k;
    if (k == n) return hay + i;
  }
  return nullptr;
}

// Method A. Reads at most the bytes i .. i + n - 1 with i <= h - n, so never past the end.
const uint8_t* first_byte_skip(const uint8_t* hay, const uint8_t* needle, uint64_t h, uint64_t n) {
  const uint32_t head = load32(needle);
  const uint8_t first = needle[0];
  const uint64_t last = h - n;
  uint64_t i = 0;
  while (i <= last) {
    if (load32(hay + i) == head) {
      uint64_t k = 1;
      while (k < n && hay[i + k] == needle[k]) ++k;
      if (k == n) return hay + i;
      // Bytes i + 1 .. i + k - 1 matched; the next candidate is the first of them that can
      // begin the needle, else the mismatching byte itself.
      uint64_t j = 1;
      while (j < k && hay[i + j] != first) ++j;
      i += j;
    } else if (hay[i + 1] == first) {
      i += 1;
    } else if (hay[i + 2] == first) {
      i += 2;
    } else if (hay[i + 3] == first) {
      i += 3;
    } else {
      i += 4;
    }
  }
  return nullptr;
}

// 65,536 presence bits.
struct TwoGramBitmap {
  uint8_t* bits;  // 8 KB
  void clear() { std::memset(bits, 0, 65536 / 8); }
  void add(uint32_t v) { bits[v >> 3] = static_cast<uint8_t>(bits[v >> 3] | (1u << (v & 7))); }
  bool has(uint32_t v) const { return (bits[v >> 3] >> (v & 7)) & 1u; }
};

// 65,536 presence bytes.
struct ByteTable {
  uint8_t* bytes;  // 64 KB
  void clear() { std::memset(bytes, 0, 65536); }
  void add(uint32_t v) { bytes[v] = 1; }
  bool has(uint32_t v) const { return bytes[v] != 0; }
};

// The 2-gram filter for a pattern of c >= 4 bytes: the 2-grams at i + c - 2 and i + c - 4 are
// looked up before the pattern is verified at candidate i; `accept(i)` turns a pattern match
// into the result (or nullptr to go on). Reads stay below i + c <= h.
template <class Table, class Accept>
const uint8_t* two_gram_filter(const uint8_t* hay, uint64_t h, const uint8_t* pat, uint64_t c,
                               Table table, Accept accept) {
  table.clear();
  for (uint64_t k = 0; k + 1 < c; ++k) table.add(load16(pat + k));
  const uint64_t last = h - c;
  uint64_t i = 0;
  while (i <= last) {
    if (!table.has(load16(hay + i + c - 2))) {
      i += c - 1;
    } else if (!table.has(load16(hay + i + c - 4))) {
      i += c - 3;
    } else {
      if (pattern_at(hay + i, pat, c)) {
        if (const uint8_t* found = accept(i)) return found;
      }
      i += 1;
    }
  }
  return nullptr;
}

// The 4-gram filter for a pattern of c >= 20 bytes: the 4-gram at i + c - 4, then those at
// i + c - 9 and i + c - 7, are looked up by hash before the pattern is verified.
template <class Accept>
const uint8_t* four_gram_filter(const uint8_t* hay, uint64_t h, const uint8_t* pat, uint64_t c,
                                ByteTable table, Accept accept) {
  table.clear();
  for (uint64_t k = 0; k + 3 < c; ++k) table.add(four_gram_hash(load32(pat + k)));
  const uint64_t last = h - c;
  uint64_t i = 0;
  while (i <= last) {
    if (!table.has(four_gram_hash(load32(hay + i + c - 4)))) {
      i += c - 3;
    } else if (!table.has(four_gram_hash(load32(hay + i + c - 9))) ||
               !table.has(four_gram_hash(load32(hay + i + c - 7)))) {
      i += c - 8;
    } else {
      if (pattern_at(hay + i, pat, c)) {
        if (const uint8_t* found = accept(i)) return found;
      }
      i += 1;
    }
  }
  return nullptr;
}

[[gnu::noinline]] const uint8_t* two_gram_bitmap_search(const uint8_t* hay, const uint8_t* needle,
                                                        uint64_t h, uint64_t n) {
  alignas(64) uint8_t bits[65536 / 8];
  return two_gram_filter(hay, h, needle, n, TwoGramBitmap{bits},
                         [hay](uint64_t i) { return hay + i; });
}

[[gnu::noinline]] const uint8_t* two_gram_table_search(const uint8_t* hay, const uint8_t* needle,
                                                       uint64_t h, uint64_t n) {
  alignas(64) uint8_t bytes[65536];
  return two_gram_filter(hay, h, needle, n, ByteTable{bytes},
                         [hay](uint64_t i) { return hay + i; });
}

// Method C.
[[gnu::noinline]] const uint8_t* stretch_search(const uint8_t* hay, const uint8_t* needle,
                                                uint64_t h, uint64_t n) {
  const NeedleStretch stretch = plain_choose_stretch(needle, n);
  const uint64_t s = stretch.start;
  const uint64_t c = stretch.length;
  const uint8_t* pat = needle + s;
  // The stretch found at i: the whole needle, or the needle confirmed at i - s.
  auto confirm = [=](uint64_t i) -> const uint8_t* {
    if (c == n) return hay + i;
    if (i < s) return nullptr;
    const uint64_t o = i - s;
    if (n > h - o) return nullptr;
    return pattern_at(hay + o, needle, n) ? hay + o : nullptr;
  };
  alignas(64) uint8_t bytes[65536];
  if (c <= kShortStretchMax) return two_gram_filter(hay, h, pat, c, ByteTable{bytes}, confirm);
  return four_gram_filter(hay, h, pat, c, ByteTable{bytes}, confirm);
}

}  // namespace

SubstringMethod plain_method(uint64_t h, uint64_t n) {
  if (n >= kLongNeedle) return SubstringMethod::kStretch;
  if (h < kShortHaystackEnd) return SubstringMethod::kFirstByteSkip;
  if (h < kBitmapHaystackEnd) return SubstringMethod::kTwoGramBitmap;
  return SubstringMethod::kTwoGramByteTable;
}

// c(s), the longest stretch from s without a repeated 4-gram, is j(s) - s + 3 where j(s) is the
// first 4-gram offset after s that repeats one of s .. j(s) - 1, i.e. the first k with
// prev(k) >= s, prev(k) being the latest earlier offset of the same 4-gram. j(s) never
// decreases as s grows, so one forward pointer finds them all; prev is kept by a small chained
// hash over the 4-grams read so far.
NeedleStretch plain_choose_stretch(const uint8_t* needle, uint64_t n) {
  const uint64_t span = n < kStretchChoiceSpan ? n : kStretchChoiceSpan;
  NeedleStretch best;
  if (span < 5) return best;
  const uint64_t grams = span - 3;  // 4-gram offsets 0 .. span - 4

  constexpr int kBucketBits = 10;
  int16_t heads[1 << kBucketBits];
  int16_t chain[kStretchChoiceSpan];  // next older offset in the same bucket
  int16_t prev[kStretchChoiceSpan];   // latest earlier offset of the same 4-gram, or -1
  std::memset(heads, 0xFF, sizeof heads);
  uint64_t filled = 0;  // prev is known for offsets below this
  auto fill_up_to = [&](uint64_t k) {
    for (; filled <= k; ++filled) {
      const uint32_t x = load32(needle + filled);
      const uint32_t bucket = (x * 2654435761u) >> (32 - kBucketBits);
      int16_t at = heads[bucket];
      while (at >= 0 && load32(needle + at) != x) at = chain[at];
      prev[filled] = at;
      chain[filled] = heads[bucket];
      heads[bucket] = static_cast<int16_t>(filled);
    }
  };

  uint64_t j = 1;
  for (uint64_t s = 0; s + 4 < span; ++s) {
    if (j <= s) j = s + 1;
    for (; j < grams; ++j) {
      fill_up_to(j);
      if (prev[j] >= 0 && static_cast<uint64_t>(prev[j]) >= s) break;
    }
    const uint64_t cs = j < grams ? j - s + 3 : span - s;
    if (cs >= best.length) {
      best = {s, cs};
      if (cs >= span - s || cs > kStretchEnough) break;
    } else if (best.length >= span - s) {
      break;
    }
  }
  return best;
}

const uint8_t* FindSubstringPlain(const uint8_t* haystack, const uint8_t* needle, uint64_t h, uint64_t n) {
  if (n > h) return nullptr;
  if (n < 4) return plain_search(haystack, needle, h, n);
  switch (plain_method(h, n)) {
    case SubstringMethod::kFirstByteSkip:
      return first_byte_skip(haystack, needle, h, n);
    case SubstringMethod::kTwoGramBitmap:
      return two_gram_bitmap_search(haystack, needle, h, n);
    case SubstringMethod::kTwoGramByteTable:
      return two_gram_table_search(haystack, needle, h, n);
    case SubstringMethod::kStretch:
      break;
  }
  return stretch_search(haystack, needle, h, n);
}

}  // namespace tarvolisk::plain
