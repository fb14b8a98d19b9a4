#include "keyindex/key_hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "keyindex/index_settings.h"
#include "support/test_support.h"

namespace tarvolisk {
namespace {

struct HashCase {
  std::string bytes;
  int32_t bits;
  uint32_t slot;
};

TEST(KeyHash, WorkedValues) {
  const HashCase cases[] = {
      {"abcd", 24, 0x9B4A67},
      {"abcd", 32, 0x929B4A67},       // the whole folded value
      {"abcdefgh", 24, 0x27F373},
      {"", 24, 0x1C1CD9},
      {"ab\xF0", 24, 0xB9BA6D},       // odd byte sign-extended
      {"abcd", 0, 0},
      {"abcd", 31, 0x129B4A67},
  };
  for (const HashCase& c : cases) {
    SCOPED_TRACE(c.bytes + " / " + std::to_string(c.bits));
    EXPECT_EQ(key_hash_bits(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                            static_cast<int32_t>(c.bytes.size()), c.bits),
              c.slot);
  }
  // key_hash takes the bits from the settings it is given.
  RunSettings settings;
  settings.hashsize = 24;
  EXPECT_EQ(key_hash(reinterpret_cast<const uint8_t*>("abcd"), 4, settings), 0x9B4A67u);
  settings.hashsize = 16;
  EXPECT_EQ(key_hash(reinterpret_cast<const uint8_t*>("abcd"), 4, settings), 0x4A67u);
}

TEST(KeyHash, OddByteIsSignExtended) {
  // With the byte zero-extended the last step would XOR 0x000000F0 instead of
  // 0xFFFFFFF0; compute that variant by hand from the state before the byte.
  const uint8_t key[3] = {0x61, 0x62, 0xF0};
  uint32_t h = (kKeyHashBasis ^ 0x6261u) * kKeyHashMultiplier;
  uint32_t signed_h = (h ^ 0xFFFFFFF0u) * kKeyHashMultiplier;
  uint32_t zero_h = (h ^ 0x000000F0u) * kKeyHashMultiplier;
  signed_h ^= signed_h >> 16;
  zero_h ^= zero_h >> 16;
  EXPECT_EQ(key_hash_bits(key, 3, 32), signed_h);
  EXPECT_NE(key_hash_bits(key, 3, 32), zero_h);
}

// Straightforward restatement: blocks, then the 4-, 2- and 1-byte tail steps.
uint32_t reference_hash(const uint8_t* p, int len) {
  auto word = [](const uint8_t* q) {
    return uint32_t(q[0]) | uint32_t(q[1]) << 8 | uint32_t(q[2]) << 16 | uint32_t(q[3]) << 24;
  };
  uint32_t h = 0x811C9DC5u;
  int i = 0;
  for (; i + 8 <= len; i += 8) {
    uint32_t w0 = word(p + i);
    h = (h ^ (((w0 << 5) | (w0 >> 27)) ^ word(p + i + 4))) * 709607u;
  }
  int r = len - i;
  if (r >= 4) { h = (h ^ word(p + i)) * 709607u; i += 4; r -= 4; }
  if (r >= 2) { h = (h ^ (uint32_t(p[i]) | uint32_t(p[i + 1]) << 8)) * 709607u; i += 2; r -= 2; }
  if (r == 1) h = (h ^ uint32_t(int32_t(int8_t(p[i])))) * 709607u;
  return h ^ (h >> 16);
}

TEST(KeyHash, AllLengthsAndAlignments) {
  const testing::Bytes data = testing::random_bytes(7, 200);
  for (int len = 0; len <= 72; ++len) {
    for (int offset = 0; offset < 8; ++offset) {
      const uint8_t* key = data.data() + offset * 13;
      // Copy to a buffer at each alignment: the slot depends only on the bytes.
      std::vector<uint8_t> moved(len + 8);
      std::memcpy(moved.data() + offset, key, len);
      const uint32_t expected = reference_hash(key, len);
      ASSERT_EQ(key_hash_bits(key, len, 32), expected) << "length " << len;
      ASSERT_EQ(key_hash_bits(moved.data() + offset, len, 32), expected);
      ASSERT_EQ(key_hash_bits(key, len, 12), expected & 0xFFFu);
    }
  }
}

}  // namespace
}  // namespace tarvolisk
