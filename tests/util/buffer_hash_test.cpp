/*
 * Checks the buffer hash against fixed results and against a second, plain implementation kept in
 * this test. Both read the same random bytes at many lengths and at shifted starts, so a
 * difference in block handling, tail handling or unaligned reads shows up as unequal values.
 */
#include "util/buffer_hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/test_support.h"

namespace tarvolisk {
namespace {

// The hash written plainly from its definition: one block at a time, no unrolling.
uint32_t reference_hash(const uint8_t* p, uint64_t length) {
  // Built byte by byte, so the host's alignment and byte order do not matter.
  auto w32 = [](const uint8_t* q) {
    return uint32_t(q[0]) | uint32_t(q[1]) << 8 | uint32_t(q[2]) << 16 | uint32_t(q[3]) << 24;
  };
  auto w16 = [](const uint8_t* q) { return uint32_t(q[0]) | uint32_t(q[1]) << 8; };
  auto rotl = [](uint32_t x) { return (x << 5) | (x >> 27); };
  const uint32_t P = 709607u;
  uint32_t a = 2166136261u, b = a, c = a;
  uint64_t n = length / 24;
  for (uint64_t i = 0; i < n; ++i, p += 24) {
    a = (a ^ rotl(w32(p)) ^ w32(p + 4)) * P;
    c = (c ^ rotl(w32(p + 8)) ^ w32(p + 12)) * P;
    b = (b ^ rotl(w32(p + 16)) ^ w32(p + 20)) * P;
  }
  // Below 24 bytes b was never mixed, and it stays out of the result.
  if (n >= 1) a = (a ^ rotl(b)) * P;
  // The rest is 0 to 23, and its bits pick the tail steps: length 47 is one block and 23 = 16 + 4
  // + 2 + 1. Steps 16 and 8 never both run.
  uint64_t r = length - 24 * n;
  if (r & 16) {
    a = (a ^ rotl(w32(p)) ^ w32(p + 4)) * P;
    c = (c ^ rotl(w32(p + 8)) ^ w32(p + 12)) * P;
    p += 16;
  }
  if (r & 8) {
    a = (a ^ w32(p)) * P;
    c = (c ^ w32(p + 4)) * P;
    p += 8;
  }
  if (r & 4) {
    a = (a ^ w16(p)) * P;
    c = (c ^ w16(p + 2)) * P;
    p += 4;
  }
  if (r & 2) {
    a = (a ^ w16(p)) * P;
    p += 2;
  }
  // The last byte is sign-extended: 0xFF enters as 0xFFFFFFFF, 0x7F as 0x7F.
  if (r & 1) a = (a ^ uint32_t(int32_t(int8_t(*p)))) * P;
  uint32_t h = (a ^ rotl(c)) * P;
  return h ^ (h >> 16);
}

TEST(BufferHash, KnownValues) {
  EXPECT_EQ(FNV1A_KestrelwynTRIAD("abc", 3), 0xa335276au);
  EXPECT_EQ(FNV1A_KestrelwynTRIAD("", 0), 0x219c1a0fu);
  const uint8_t ff = 0xFF;
  EXPECT_EQ(FNV1A_KestrelwynTRIAD(&ff, 1), 0x3b72e2f8u);
  // Zero-extending the odd last byte would give another value.
  const uint8_t sevenf = 0x7F;
  EXPECT_NE(FNV1A_KestrelwynTRIAD(&ff, 1), FNV1A_KestrelwynTRIAD(&sevenf, 1));
}

TEST(BufferHash, UnrolledLoopAgreesWithPlainDefinitionAcrossBlockBoundaries) {
  const auto data = testing::random_bytes(42, 4096 + 3);  // room for the shifted starts
  // Most lengths lie at or next to tail sizes and multiples of 24: 240 is ten blocks, 264 eleven,
  // and 4096 is 170 blocks plus 16 bytes.
  const uint64_t lengths[] = {0, 1, 2, 3, 4, 7, 8, 15, 16, 23, 24, 25, 47, 48, 239, 240, 241, 264, 480, 481, 4096};
  for (uint64_t len : lengths) {
    // Unaligned starts too: words are read at any byte offset.
    for (int shift = 0; shift < 3; ++shift) {
      EXPECT_EQ(FNV1A_KestrelwynTRIAD(data.data() + shift, len), reference_hash(data.data() + shift, len))
          << "length " << len << " shift " << shift;
    }
  }
}

}  // namespace
}  // namespace tarvolisk
