// First occurrence of a needle in a haystack. The match finder runs this over the byte-reversed
// input, so the first occurrence is the nearest match. Three methods, chosen by length, all
// return the occurrence at the lowest offset: a first-byte skip for short haystacks, a 2-gram
// presence filter for short needles, and a filter on a stretch of the needle without repeated
// 4-grams for long needles. Every read stays inside [haystack, haystack + h) and
// [needle, needle + n). The presence tables belong to the calling thread, and no call sees
// another call's entries.
#include "matchfinder/find_substring.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "matchfinder/match_finder.h"

namespace tarvolisk {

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

// The methods with tables stay out of line, so that the short haystacks of method A, the
// match finder's most frequent calls, get a lean call.

// Needles below 4 bytes lie outside what the match finder asks for; they get a plain scan so
// that no 4-byte read runs past the needle. An empty needle occurs at offset 0.
[[gnu::noinline]] const uint8_t* plain_search(const uint8_t* hay, const uint8_t* needle, uint64_t h, uint64_t n) {
  if (n == 0) return hay;
  for (uint64_t i = 0; i + n <= h; ++i) {
    uint64_t k = 0;
    while (k < n && hay[i + k] == needle[k]) ++k;
    if (k == n) return hay + i;
  }
  return nullptr;
}

// Method A. From candidate i on: where the 4 bytes at i begin the needle the rest is compared
// in order, and the next candidate is the first compared byte that equals the needle's first
// byte; elsewhere the next of bytes i + 1 .. i + 3 that equals it, or i + 4. Reads at most
// the bytes i .. i + n - 1 with i <= h - n, so never past the end.
const uint8_t* first_byte_skip_from(const uint8_t* hay, const uint8_t* needle, uint64_t h,
                                    uint64_t n, uint64_t i) {
  const uint32_t head = load32(needle);
  const uint8_t first = needle[0];
  const uint64_t last = h - n;
  while (i <= last) {
    if (load32(hay + i) == head) {
      uint64_t k = 1;
      while (k < n && hay[i + k] == needle[k]) ++k;
      if (k == n) return hay + i;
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

#if defined(__SSE2__)
// Method A over 16 candidates at a time: the offsets whose byte equals the needle's first byte
// and whose byte n - 1 further on equals its last byte are verified in increasing order. The
// vector loads cover candidates i .. i + 15 with i + 15 <= h - n, so they end at h - 1 at most;
// the remaining candidates go through the byte rules above.
[[gnu::noinline]] const uint8_t* first_byte_skip_wide(const uint8_t* hay, const uint8_t* needle,
                                                      uint64_t h, uint64_t n) {
  const uint64_t last = h - n;
  const __m128i first = _mm_set1_epi8(static_cast<char>(needle[0]));
  const __m128i final = _mm_set1_epi8(static_cast<char>(needle[n - 1]));
  uint64_t i = 0;
  for (; i + 15 <= last; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i + n - 1));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, final))));
    while (mask != 0) {
      const uint64_t at = i + static_cast<uint64_t>(__builtin_ctz(mask));
      if (pattern_at(hay + at, needle, n)) return hay + at;
      mask &= mask - 1;
    }
  }
  return first_byte_skip_from(hay, needle, h, n, i);
}
#endif

// Method A: haystacks with fewer than 16 candidates take the byte rules at once.
inline const uint8_t* first_byte_skip(const uint8_t* hay, const uint8_t* needle, uint64_t h,
                                      uint64_t n) {
#if defined(__SSE2__)
  if (h - n >= 15) return first_byte_skip_wide(hay, needle, h, n);
#endif
  return first_byte_skip_from(hay, needle, h, n, 0);
}

// The presence tables of the calling thread, so that no call clears 64 KB. The bitmap is all
// clear between calls: a search sets the bits of its pattern and clears them again before it
// returns. The byte table holds marks instead: an entry is set when it holds the mark of the
// current call, each call takes the next mark, and the table is cleared only when the marks
// wrap around, once in 255 calls. (A stale entry could only weaken a filter, never change a
// result.)
struct PresenceTables {
  uint8_t bytes[65536];     // 2-gram values or 4-gram hashes, as marks
  uint8_t bits[65536 / 8];  // 2-gram values, one bit each
  uint8_t mark;             // the mark of the latest call
};
thread_local PresenceTables t_tables;

// 65,536 presence bits.
struct TwoGramBitmap {
  uint8_t* bits;
  void add(uint32_t v) { bits[v >> 3] = static_cast<uint8_t>(bits[v >> 3] | (1u << (v & 7))); }
  void remove(uint32_t v) { bits[v >> 3] = 0; }
  bool has(uint32_t v) const { return (bits[v >> 3] >> (v & 7)) & 1u; }
};

// 65,536 presence bytes.
struct ByteTable {
  uint8_t* bytes;
  uint8_t mark;
  void add(uint32_t v) { bytes[v] = mark; }
  void remove(uint32_t) {}  // the next call's mark clears it
  bool has(uint32_t v) const { return bytes[v] == mark; }
};

// The byte table with every entry clear.
ByteTable fresh_byte_table() {
  PresenceTables& t = t_tables;
  if (++t.mark == 0) {
    std::memset(t.bytes, 0, sizeof t.bytes);
    t.mark = 1;
  }
  return ByteTable{t.bytes, t.mark};
}

// The 2-gram filter for a pattern of c >= 4 bytes: the 2-grams at i + c - 2 and i + c - 4 are
// looked up before the pattern is verified at candidate i, for i from `first` to `last`
// (last <= h - c, so reads stay below h); `accept(i)` turns a pattern match into the result
// (or nullptr to go on).
template <class Table, class Accept>
const uint8_t* two_gram_filter(const uint8_t* hay, const uint8_t* pat, uint64_t c, uint64_t first,
                               uint64_t last, Table table, Accept accept) {
  for (uint64_t k = 0; k + 1 < c; ++k) table.add(load16(pat + k));
  const uint8_t* found = nullptr;
  const uint64_t skip = c - 1;
  const uint8_t* probe = hay + c - 2;  // the 2-gram that ends candidate i's pattern
  uint64_t i = first;
  while (i <= last) {
    // Runs of absent 2-grams, two lookups at a time: both absent is two moves by c - 1.
    while (i + skip <= last && !table.has(load16(probe + i)) &&
           !table.has(load16(probe + i + skip))) {
      i += 2 * skip;
    }
    if (i > last) break;
    if (!table.has(load16(probe + i))) {
      i += skip;
    } else if (!table.has(load16(hay + i + c - 4))) {
      i += c - 3;
    } else {
      if (pattern_at(hay + i, pat, c) && (found = accept(i)) != nullptr) break;
      i += 1;
    }
  }
  for (uint64_t k = 0; k + 1 < c; ++k) table.remove(load16(pat + k));
  return found;
}

// The 4-gram filter for a pattern of c >= 20 bytes: the 4-gram at i + c - 4, then those at
// i + c - 9 and i + c - 7, are looked up by hash before the pattern is verified.
template <class Accept>
const uint8_t* four_gram_filter(const uint8_t* hay, const uint8_t* pat, uint64_t c, uint64_t first,
                                uint64_t last, ByteTable table, Accept accept) {
  for (uint64_t k = 0; k + 3 < c; ++k) table.add(four_gram_hash(load32(pat + k)));
  const uint8_t* found = nullptr;
  const uint64_t skip = c - 3;
  const uint8_t* probe = hay + c - 4;  // the 4-gram that ends candidate i's stretch
  uint64_t i = first;
  while (i <= last) {
    // Runs of absent 4-grams, two lookups at a time: both absent is two moves by c - 3.
    while (i + skip <= last && !table.has(four_gram_hash(load32(probe + i))) &&
           !table.has(four_gram_hash(load32(probe + i + skip)))) {
      i += 2 * skip;
    }
    if (i > last) break;
    if (!table.has(four_gram_hash(load32(probe + i)))) {
      i += skip;
    } else if (!table.has(four_gram_hash(load32(hay + i + c - 9))) ||
               !table.has(four_gram_hash(load32(hay + i + c - 7)))) {
      i += c - 8;
    } else {
      if (pattern_at(hay + i, pat, c) && (found = accept(i)) != nullptr) break;
      i += 1;
    }
  }
  for (uint64_t k = 0; k + 3 < c; ++k) table.remove(four_gram_hash(load32(pat + k)));
  return found;
}

[[gnu::noinline]] const uint8_t* two_gram_bitmap_search(const uint8_t* hay, const uint8_t* needle, uint64_t h,
                                      uint64_t n) {
  return two_gram_filter(hay, needle, n, 0, h - n, TwoGramBitmap{t_tables.bits},
                         [hay](uint64_t i) { return hay + i; });
}

[[gnu::noinline]] const uint8_t* two_gram_table_search(const uint8_t* hay, const uint8_t* needle, uint64_t h,
                                     uint64_t n) {
  return two_gram_filter(hay, needle, n, 0, h - n, fresh_byte_table(),
                         [hay](uint64_t i) { return hay + i; });
}

// Method C. The stretch found at candidate i stands for the needle at i - s, so candidates
// run from s (the needle at offset 0) to h - n + s (the needle ending at h); none outside that
// range could be confirmed.
[[gnu::noinline]] const uint8_t* stretch_search(const uint8_t* hay, const uint8_t* needle, uint64_t h, uint64_t n) {
  const NeedleStretch stretch = choose_stretch(needle, n);
  const uint64_t s = stretch.start;
  const uint64_t c = stretch.length;
  const uint8_t* pat = needle + s;
  auto confirm = [=](uint64_t i) -> const uint8_t* {
    if (c == n) return hay + i;
    const uint64_t o = i - s;
    return pattern_at(hay + o, needle, n) ? hay + o : nullptr;
  };
  const uint64_t first = s, last = h - n + s;
  if (c <= kShortStretchMax) {
    return two_gram_filter(hay, pat, c, first, last, fresh_byte_table(), confirm);
  }
  return four_gram_filter(hay, pat, c, first, last, fresh_byte_table(), confirm);
}

}  // namespace

SubstringMethod substring_method(uint64_t h, uint64_t n) {
  if (n >= kLongNeedle) return SubstringMethod::kStretch;
  if (h < kShortHaystackEnd) return SubstringMethod::kFirstByteSkip;
  if (h < kBitmapHaystackEnd) return SubstringMethod::kTwoGramBitmap;
  return SubstringMethod::kTwoGramByteTable;
}

// Bucket heads of the 4-gram hash used by the stretch choice, per thread: the call's mark in
// the high 16 bits and 1 + the latest offset in the bucket in the low 16; a head with another
// mark is an empty bucket. Cleared only when the marks wrap around.
constexpr int kGramBucketBits = 13;
thread_local uint32_t t_gram_heads[1 << kGramBucketBits];
thread_local uint32_t t_gram_mark;

inline uint32_t gram_bucket(uint32_t x) { return (x * 2654435761u) >> (32 - kGramBucketBits); }

// c(s), the longest stretch from s without a repeated 4-gram, is j(s) - s + 3 where j(s) is the
// first 4-gram offset after s that repeats one of s .. j(s) - 1: the first k whose latest
// earlier equal 4-gram lies at s or later. So j(s) is the smallest k over all k whose latest
// earlier equal 4-gram is at s, s + 1, ...: a minimum over a suffix, found for every s in one
// backward pass. The latest earlier equal 4-gram comes from a chained hash with enough buckets
// that a bucket rarely holds another 4-gram; the loops avoid data-dependent branches, as
// repeats in real text come and go unpredictably.
NeedleStretch choose_stretch(const uint8_t* needle, uint64_t n) {
  const uint64_t span = n < kStretchChoiceSpan ? n : kStretchChoiceSpan;
  NeedleStretch best;
  if (span < 5) return best;
  const uint64_t grams = span - 3;  // 4-gram offsets 0 .. span - 4

  // Offsets are kept plus one, so that 0 can mean none. gram[1 + k] is the 4-gram at k, and
  // gram[0] is set to the 4-gram being looked up, so that a walk down a bucket's chain stops
  // at the first equal 4-gram or at the chain's end without a separate test for either.
  uint32_t* heads = t_gram_heads;
  if (++t_gram_mark == 0x10000) {
    std::memset(t_gram_heads, 0, sizeof t_gram_heads);
    t_gram_mark = 1;
  }
  const uint32_t mark = t_gram_mark;
  uint32_t gram[kStretchChoiceSpan + 1];
  uint16_t chain[kStretchChoiceSpan + 1];  // the next older entry of the same bucket
  // first_repeat[1 + p]: the k whose latest earlier equal 4-gram is at p (the next offset of
  // the same 4-gram, so there is at most one), else `grams`; after the backward pass, j(p).
  // first_repeat[0] takes the k without a repeat and is never read.
  uint16_t first_repeat[kStretchChoiceSpan + 2];
  for (uint64_t p = 0; p <= grams + 1; ++p) first_repeat[p] = static_cast<uint16_t>(grams);
  for (uint64_t k = 0; k < grams; ++k) {
    const uint32_t x = load32(needle + k);
    gram[k + 1] = x;
    gram[0] = x;
    const uint32_t bucket = gram_bucket(x);
    const uint32_t head = heads[bucket];
    const uint32_t current = 0u - static_cast<uint32_t>((head >> 16) == mark);  // all ones or 0
    const uint16_t newest = static_cast<uint16_t>(head & current);
    uint16_t at = newest;
    while (gram[at] != x) at = chain[at];  // only when another 4-gram heads the bucket
    chain[k + 1] = newest;
    heads[bucket] = mark << 16 | static_cast<uint32_t>(k + 1);
    first_repeat[at] = static_cast<uint16_t>(k);
  }
  uint16_t suffix_min = static_cast<uint16_t>(grams);
  for (uint64_t p = grams; p-- > 0;) {
    suffix_min = std::min(suffix_min, first_repeat[p + 1]);
    first_repeat[p + 1] = suffix_min;
  }

  // The longest stretch wins, the later start on equal lengths. The choice ends at a stretch
  // that reaches the needle's end or is longer than 128 bytes, or once the best stretch is at
  // least as long as what is left of the needle.
  for (uint64_t s = 0; s + 4 < span; ++s) {
    const uint64_t js = first_repeat[s + 1];
    const uint64_t cs = js < grams ? js - s + 3 : span - s;
    const bool take = cs >= best.length;
    best.start = take ? s : best.start;
    best.length = take ? cs : best.length;
    if ((best.length >= span - s) | (take & (cs > kStretchEnough))) break;
  }
  return best;
}

const uint8_t* FindSubstring(const uint8_t* haystack, const uint8_t* needle, uint64_t h, uint64_t n) {
  if (n > h) return nullptr;
  if (n < 4) return plain_search(haystack, needle, h, n);
  switch (substring_method(h, n)) {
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

}  // namespace tarvolisk
