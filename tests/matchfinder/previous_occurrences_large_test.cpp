// Opt-in (configure with -DTARVOLISK_LARGE_TESTS=ON; never part of the normal
// suites): an input above 4 GiB, with copies whose offsets reach across the
// 4 GiB mark, through the previous occurrences and through the library.
//
// The default size is 4 GiB + 16 MiB (at least 64 MiB). Memory: about 35 bytes per input byte
// for the previous occurrences alone (150 GB at that size), about 60 through
// the library. TARVOLISK_LARGE_TEST_BYTES sets another size; below 4 GiB the
// 64-bit positions are asked for, so that the same code runs, but the offsets
// then stay below 4 GiB.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "matchfinder/previous_occurrences.h"
#include "platform/platform.h"
#include "tarvolisk.h"

namespace tarvolisk {
namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kCopy = 1 << 20;  // bytes of each copy

uint64_t test_size() {
  const char* wanted = std::getenv("TARVOLISK_LARGE_TEST_BYTES");
  const uint64_t size = wanted ? std::strtoull(wanted, nullptr, 10) : 4 * kGiB + (16 << 20);
  return size < 64 * kCopy ? 64 * kCopy : size;
}

// Pseudo-random bytes (no 8-byte key recurs by chance), with two copies: one
// from near the start to near the end (the offset is about the whole size),
// and one from just below the middle (below 4 GiB at the default size) to
// just above the end of the first.
struct LargeInput {
  uint64_t size;
  uint8_t* bytes;
  uint64_t from[2], to[2];

  explicit LargeInput(uint64_t n) : size(n), bytes(static_cast<uint8_t*>(platform::alloc_zeroed(n + 512))) {
    if (!bytes) return;
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint64_t i = 0; i + 8 <= n; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(bytes + i, &x, 8);
    }
    const uint64_t mark = n > 4 * kGiB + 4 * kCopy ? 4 * kGiB : n / 2;
    from[0] = 1000;
    to[0] = n - 2 * kCopy - 5000;
    from[1] = mark - kCopy / 2;  // the copied bytes cross the mark
    to[1] = n - kCopy - 1000;
    for (int c = 0; c < 2; ++c) std::memcpy(bytes + to[c], bytes + from[c], kCopy);
  }
  ~LargeInput() { platform::free_zeroed(bytes); }
};

TEST(LargeInput, PreviousOccurrencesReachAcrossFourGiB) {
  LargeInput in(test_size());
  ASSERT_NE(in.bytes, nullptr) << "no memory for the input";
  const int32_t sizes[10] = {4, 6, 8, 10, 12, 14, 16, 18, 36, 64};
  PreviousOccurrences answers;
  ASSERT_TRUE(answers.build(in.bytes, in.size, sizes, 10, PreviousOccurrences::Sort::automatic, true))
      << "no memory for the previous occurrences";
  ASSERT_TRUE(answers.wide());
  uint64_t row[10];
  uint64_t checked = 0;
  for (uint64_t p = 0; p < in.size; ++p) {
    answers.sweep(p, row);
    for (int c = 0; c < 2; ++c) {
      if (p < in.to[c] || p >= in.to[c] + kCopy) continue;
      const uint64_t j = p - in.to[c];
      // From 8 bytes on, random keys do not recur: the answer is the copy's source.
      for (int k = 2; k < 10; ++k) {
        if (j + static_cast<uint64_t>(sizes[k]) > kCopy) continue;
        ASSERT_EQ(row[k], in.from[c] + j + 1) << "copy " << c << ", byte " << j << ", key size " << sizes[k];
        ++checked;
      }
    }
    if (p >= in.from[0] && p < in.from[0] + kCopy) {
      for (int k = 2; k < 10; ++k) ASSERT_EQ(row[k], 0u) << "position " << p;
    }
  }
  EXPECT_GT(checked, 2 * 8 * (kCopy - 64));
}

TEST(LargeInput, TheLibraryFindsTheFarCopies) {
  LargeInput in(test_size());
  ASSERT_NE(in.bytes, nullptr) << "no memory for the input";
  const size_t bound = tarvolisk_compress_bound(in.size);
  std::unique_ptr<uint8_t[]> stream(new uint8_t[bound]);
  size_t csize = 0;
  ASSERT_EQ(tarvolisk_compress(in.bytes, in.size, stream.get(), bound, &csize, nullptr), TARVOLISK_OK);
  // Random bytes cost 8/7 as literals; the two copies cost next to nothing.
  EXPECT_LT(csize, bound - kCopy);
  std::unique_ptr<uint8_t[]> back(new uint8_t[in.size + TARVOLISK_OUTPUT_SLACK]);
  size_t decoded = 0;
  ASSERT_EQ(tarvolisk_decode(stream.get(), csize, back.get(), in.size + TARVOLISK_OUTPUT_SLACK, &decoded, nullptr),
            TARVOLISK_OK);
  ASSERT_EQ(decoded, in.size);
  EXPECT_EQ(std::memcmp(back.get(), in.bytes, in.size), 0);
}

}  // namespace
}  // namespace tarvolisk
