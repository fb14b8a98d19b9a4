#include "matchfinder/find_substring.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "matchfinder/match_finder.h"
#include "support/test_support.h"

namespace tarvolisk {
namespace {

using testing::Bytes;

constexpr int64_t kNone = -1;

// Every buffer handed to FindSubstring is its own exactly sized vector, so that a read past
// either end leaves the allocation (and is caught when built with the sanitizers).
int64_t find(const Bytes& hay, const Bytes& needle) {
  const uint8_t* r = FindSubstring(hay.data(), needle.data(), hay.size(), needle.size());
  return r == nullptr ? kNone : r - hay.data();
}

int64_t reference(const Bytes& hay, const Bytes& needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  return it == hay.end() && !needle.empty() ? kNone : it - hay.begin();
}

Bytes repeat(uint8_t value, size_t count) { return Bytes(count, value); }

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A needle whose 4-grams are all distinct (up to 704 bytes): byte pairs made from a counter.
Bytes distinct_grams(size_t length) {
  Bytes out;
  for (uint32_t v = 0; out.size() < length; ++v) {
    out.push_back(static_cast<uint8_t>(v * 7 + 1));
    out.push_back(static_cast<uint8_t>(v / 3 + 100));
  }
  out.resize(length);
  return out;
}

TEST(FindSubstring, EdgeCases) {
  const Bytes distinct704 = distinct_grams(704);
  Bytes near_miss = testing::random_bytes(5, 704);
  Bytes near_miss_needle = near_miss;
  near_miss_needle.back() ^= 1;
  struct Case {
    const char* name;
    Bytes hay;
    Bytes needle;
    int64_t expected;
  };
  const Case cases[] = {
      {"empty haystack", {}, {1, 2, 3, 4}, kNone},
      {"needle one byte longer", {1, 2, 3}, {1, 2, 3, 4}, kNone},
      {"long needle longer than haystack", testing::random_bytes(1, 19, 2),
       testing::random_bytes(1, 20, 2), kNone},
      {"n = h, 4 bytes", {9, 8, 7, 6}, {9, 8, 7, 6}, 0},
      {"n = h, 19 bytes", testing::random_bytes(2, 19), testing::random_bytes(2, 19), 0},
      {"n = h, 20 bytes", testing::random_bytes(3, 20), testing::random_bytes(3, 20), 0},
      {"n = h, 704 bytes", distinct704, distinct704, 0},
      {"n = h, last byte differs", near_miss, near_miss_needle, kNone},
      {"aaab after twelve a", concat(repeat(0x61, 12), {0x61, 0x61, 0x61, 0x62}),
       {0x61, 0x61, 0x61, 0x62}, 12},
      {"partial match at 0 leads to 1",
       concat({0x90, 0x90, 0x90, 0x90, 0x90, 0x91}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
       {0x90, 0x90, 0x90, 0x90, 0x91}, 1},
      {"36 equal bytes in 1,200", repeat(0x55, 1200), repeat(0x55, 36), 0},
      {"704 distinct 4-grams", concat(concat(repeat(0x20, 3000), distinct704), repeat(0x20, 50)),
       distinct704, 3000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reference(c.hay, c.needle), c.expected) << c.name;
    EXPECT_EQ(find(c.hay, c.needle), c.expected) << c.name;
  }
}

TEST(FindSubstring, MethodFollowsNeedleAndHaystackLength) {
  struct Case {
    uint64_t h, n;
    SubstringMethod method;
  };
  const Case cases[] = {
      {4, 4, SubstringMethod::kFirstByteSkip},
      {776, 19, SubstringMethod::kFirstByteSkip},
      {777, 4, SubstringMethod::kTwoGramBitmap},
      {77776, 19, SubstringMethod::kTwoGramBitmap},
      {77777, 4, SubstringMethod::kTwoGramByteTable},
      {uint64_t(1) << 40, 19, SubstringMethod::kTwoGramByteTable},
      {20, 20, SubstringMethod::kStretch},
      {776, 704, SubstringMethod::kStretch},
      {77777, 20, SubstringMethod::kStretch},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(substring_method(c.h, c.n), c.method) << "h=" << c.h << " n=" << c.n;
  }
}

// The stretch rule written plainly: c(s) by direct comparison of every pair of 4-grams.
NeedleStretch plain_stretch_choice(const Bytes& needle) {
  const int64_t n = static_cast<int64_t>(needle.size());
  auto gram_equal = [&](int64_t a, int64_t b) {
    return std::memcmp(needle.data() + a, needle.data() + b, 4) == 0;
  };
  auto stretch_from = [&](int64_t s) -> int64_t {
    for (int64_t j = s + 1; j <= n - 4; ++j) {
      for (int64_t k = s; k < j; ++k) {
        if (gram_equal(k, j)) return j - s + 3;
      }
    }
    return n - s;
  };
  NeedleStretch best;
  for (int64_t s = 0; s < n - 4; ++s) {
    const int64_t c = stretch_from(s);
    if (c >= static_cast<int64_t>(best.length)) {
      best = {static_cast<uint64_t>(s), static_cast<uint64_t>(c)};
      if (c >= n - s || c > 128) break;
    } else if (static_cast<int64_t>(best.length) >= n - s) {
      break;
    }
  }
  return best;
}

TEST(FindSubstring, StretchChoice) {
  // The Part's two cases, then agreement with the plain rule on needles with many repeats.
  NeedleStretch equal = choose_stretch(repeat(0x41, 36).data(), 36);
  EXPECT_EQ(equal.start, 31u);
  EXPECT_EQ(equal.length, 4u);
  NeedleStretch whole = choose_stretch(distinct_grams(704).data(), 704);
  EXPECT_EQ(whole.start, 0u);
  EXPECT_EQ(whole.length, 704u);

  std::mt19937_64 rng(77);
  const unsigned alphabets[] = {2, 3, 4, 8, 256};
  int checked = 0;
  for (unsigned alphabet : alphabets) {
    for (int round = 0; round < 40; ++round) {
      const size_t n = 20 + rng() % 685;
      Bytes needle = testing::random_bytes(rng(), n, alphabet);
      if (round % 4 == 1) {  // a long stretch, then repeats of its start
        const size_t cut = 1 + rng() % (n - 1);
        for (size_t k = cut; k < n; ++k) needle[k] = needle[k % cut];
      } else if (round % 4 == 2) {  // distinct 4-grams around a repeated middle
        needle = distinct_grams(n);
        const size_t from = rng() % (n / 2), len = 4 + rng() % 40;
        for (size_t k = 0; k < len && from + 40 + k < n; ++k) needle[from + 40 + k] = needle[from + k];
      }
      const NeedleStretch want = plain_stretch_choice(needle);
      const NeedleStretch got = choose_stretch(needle.data(), needle.size());
      EXPECT_EQ(got.start, want.start) << "alphabet " << alphabet << " round " << round;
      EXPECT_EQ(got.length, want.length) << "alphabet " << alphabet << " round " << round;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 200);
}

// Randomised agreement with the reference search at the sizes where the method changes, over
// small alphabets where partial matches and repeated 4-grams are frequent.
TEST(FindSubstring, AgreesWithPlainSearchAtMethodBoundaries) {
  const size_t hay_sizes[] = {4, 5, 16, 100, 776, 777, 77776, 77777};
  const size_t needle_sizes[] = {1, 3, 4, 5, 7, 12, 19, 20, 21, 24, 36, 64, 128, 300, 704};
  const unsigned alphabets[] = {2, 3, 4, 256};
  std::mt19937_64 rng(2026);
  int mismatches = 0, searches = 0, found = 0;
  std::ostringstream first_failures;
  auto check = [&](const Bytes& hay, const Bytes& needle, const char* kind) {
    const int64_t want = reference(hay, needle);
    const int64_t got = find(hay, needle);
    ++searches;
    found += want != kNone;
    if (got != want && ++mismatches <= 10) {
      first_failures << kind << ": h=" << hay.size() << " n=" << needle.size() << " want " << want
                     << " got " << got << "\n";
    }
  };
  for (size_t h : hay_sizes) {
    for (unsigned alphabet : alphabets) {
      const Bytes hay = testing::random_bytes(rng(), h, alphabet);
      for (size_t n : needle_sizes) {
        const size_t ncopy = std::min(n, h);
        // Copied from a random offset, and from the very end.
        const size_t at = rng() % (h - ncopy + 1);
        check(hay, Bytes(hay.begin() + at, hay.begin() + at + ncopy), "copied");
        check(hay, Bytes(hay.end() - ncopy, hay.end()), "at the end");
        // The haystack's last n - 1 bytes and one more: only an earlier occurrence counts.
        Bytes across(hay.end() - (ncopy - 1), hay.end());
        across.push_back(static_cast<uint8_t>(rng() % alphabet));
        check(hay, across, "across the end");
        check(hay, testing::random_bytes(rng(), n, alphabet), "random");
        if (n > h) {
          check(hay, concat(hay, {0}), "longer than the haystack");
          continue;
        }
        // Planted needles whose 4-grams repeat: short periods, and a block followed by a
        // near copy of itself; near the start (where a stretch may lie before the haystack's
        // reach) and at the end.
        const size_t period = 1 + rng() % 6;
        Bytes periodic(n);
        for (size_t k = 0; k < n; ++k) periodic[k] = static_cast<uint8_t>(rng() % alphabet);
        for (size_t k = period; k < n; ++k) periodic[k] = periodic[k - period];
        Bytes doubled = testing::random_bytes(rng(), n, alphabet);
        for (size_t k = n / 2; k < n; ++k) doubled[k] = doubled[k - n / 2];
        doubled[n - 1] = static_cast<uint8_t>(doubled[n - 1] + 1);
        const size_t places[] = {rng() % std::min<size_t>(h - n + 1, 8), h - n,
                                 rng() % (h - n + 1)};
        for (const Bytes* planted : {&periodic, &doubled}) {
          for (size_t place : places) {
            Bytes copy = hay;
            std::copy(planted->begin(), planted->end(), copy.begin() + place);
            check(copy, *planted, "planted");
          }
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0) << first_failures.str();
  EXPECT_GT(found, searches / 3);  // the cases must mostly exercise hits, not only misses
}

// The routine keeps per-thread tables between calls; many calls in a row, with needles that
// change every time, must each see only their own needle.
TEST(FindSubstring, ManyCallsInARowStayIndependent) {
  std::mt19937_64 rng(31);
  const Bytes pool = testing::random_bytes(32, 200000, 3);
  int mismatches = 0;
  for (int call = 0; call < 100000; ++call) {
    const size_t n = call % 4 == 0 ? 4 + rng() % 16 : 20 + rng() % 20;
    const size_t h = n + rng() % (call % 100 == 0 ? 100000 : 60);
    const size_t from = rng() % (pool.size() - h);
    const Bytes hay(pool.begin() + from, pool.begin() + from + h);
    const size_t at = call % 2 == 0 ? rng() % (h - n + 1) : rng() % (pool.size() - n);
    Bytes needle = call % 2 == 0 ? Bytes(hay.begin() + at, hay.begin() + at + n)
                                 : Bytes(pool.begin() + at, pool.begin() + at + n);
    mismatches += find(hay, needle) != reference(hay, needle);
  }
  EXPECT_EQ(mismatches, 0);
  int wrong_choices = 0;
  for (int call = 0; call < 70000; ++call) {
    const size_t from = rng() % (pool.size() - 24);
    const Bytes needle(pool.begin() + from, pool.begin() + from + 24);
    const NeedleStretch want = plain_stretch_choice(needle);
    const NeedleStretch got = choose_stretch(needle.data(), needle.size());
    wrong_choices += got.start != want.start || got.length != want.length;
  }
  EXPECT_EQ(wrong_choices, 0);
}

TEST(FindSubstring, NeedlesLongerThanTheStretchChoiceSpan) {
  const Bytes hay = testing::random_bytes(9, 30000, 3);
  std::mt19937_64 rng(10);
  for (size_t n : {kStretchChoiceSpan + 1, size_t(2000), size_t(5000)}) {
    const size_t at = rng() % (hay.size() - n);
    Bytes needle(hay.begin() + at, hay.begin() + at + n);
    EXPECT_EQ(find(hay, needle), reference(hay, needle)) << n;
    needle[n - 1] = static_cast<uint8_t>(needle[n - 1] + 1);
    EXPECT_EQ(find(hay, needle), reference(hay, needle)) << n;
  }
}

// Address space whose pages read as zero and take memory only where written; nullptr if the
// system refuses it.
uint8_t* map_zero_pages(uint64_t bytes) {
#if defined(_WIN32)
  return static_cast<uint8_t*>(
      VirtualAlloc(nullptr, static_cast<SIZE_T>(bytes), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
#else
  void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
  return map == MAP_FAILED ? nullptr : static_cast<uint8_t*>(map);
#endif
}

void unmap_zero_pages(uint8_t* pages, uint64_t bytes) {
#if defined(_WIN32)
  (void)bytes;
  VirtualFree(pages, 0, MEM_RELEASE);
#else
  munmap(pages, bytes);
#endif
}

// A haystack of more than 4 GiB that is nearly all zero pages: the needle lies beyond the first
// 2^32 bytes, so 32-bit lengths or offsets anywhere would miss it.
TEST(FindSubstring, SearchesHaystacksBeyondFourGigabytes) {
  const uint64_t h = (uint64_t(1) << 32) + 65536;
  uint8_t* hay = map_zero_pages(h);
  if (hay == nullptr) GTEST_SKIP() << "cannot map 4 GiB of address space";
  const uint64_t at = (uint64_t(1) << 32) + 1000;
  for (uint64_t n : {19u, 64u}) {
    Bytes needle(n);
    for (uint64_t k = 0; k < n; ++k) needle[k] = static_cast<uint8_t>(k + 1);
    std::copy(needle.begin(), needle.end(), hay + at);
    EXPECT_EQ(FindSubstring(hay, needle.data(), h, n), hay + at) << n;
    EXPECT_EQ(FindSubstring(hay, needle.data(), at + n - 1, n), nullptr) << n;
    std::fill(hay + at, hay + at + n, 0);
  }
  unmap_zero_pages(hay, h);
}

}  // namespace
}  // namespace tarvolisk
