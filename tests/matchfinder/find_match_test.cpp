#include <gtest/gtest.h>

#include <cstring>

#include "support/indexed_input.h"
#include "matchfinder/ladder.h"

namespace tarvolisk {
namespace {

using testing::Bytes;
using testing::IndexedInput;

class FindMatchModes : public ::testing::TestWithParam<int32_t> {};

void expect_result(const MatchResult& m, int32_t length, uint64_t token, int32_t sizecode, int32_t repeats) {
  EXPECT_EQ(m.length, length);
  EXPECT_EQ(m.token, token);
  EXPECT_EQ(m.sizecode, sizecode);
  EXPECT_EQ(m.repeats, repeats);
}

TEST_P(FindMatchModes, FirstPositionAndNewKeysFindNothing) {
  Bytes input = testing::random_bytes(5, 2000);
  IndexedInput in(input, GetParam());
  expect_result(in.at(0), 0, 0, 0, 0);
  // Random bytes over 256 values: the 4-byte key at 1000 has almost surely not occurred before.
  bool seen = false;
  for (size_t p = 0; p + 4 <= 1000 && !seen; ++p) seen = std::memcmp(&input[p], &input[1000], 4) == 0;
  ASSERT_FALSE(seen);
  expect_result(in.at(1000), 0, 0, 0, 0);
}

TEST_P(FindMatchModes, LongRunGivesTheMatch64Forms) {
  Bytes input(906, 'a');
  input[904] = 'b';
  input[905] = 'c';
  {
    IndexedInput in(input, GetParam());
    // 200 bytes before: the 1 TB rows of 704, 320 and 256 find nothing; 192 bytes fit.
    expect_result(in.at(200), 192, 192, 10005, 2);
  }
  Bytes longer(2200, 'z');
  IndexedInput in(longer, GetParam());
  expect_result(in.at(800), 704, 704, 10005, 10);
}

TEST_P(FindMatchModes, RowSixTakesA44ByteStride) {
  Bytes input = testing::random_bytes(9, 1600);
  std::memset(&input[300], 'q', 800);  // the only run of equal bytes
  IndexedInput in(input, GetParam());
  const MatchResult m = in.at(350);  // the 51st byte of the run
  expect_result(m, 44, (44u << 7) | 0x6C, 2, 1);
}

TEST_P(FindMatchModes, SixteenBytesBackIsOutsideTheSmallestWindow) {
  // "wxyz" recurs exactly 16 bytes later; nothing else repeats.
  Bytes input = testing::random_bytes(11, 1500);
  const uint8_t key[4] = {'w', 'x', 'y', 'z'};
  std::memcpy(&input[400], key, 4);
  std::memcpy(&input[416], key, 4);
  IndexedInput in(input, GetParam());
  expect_result(in.at(416), 4, (16u << 4) | 0x0E, 2, 0);
}

TEST_P(FindMatchModes, DirectRowPassesOverAnOverlappingOccurrence) {
  // At position 1002 the latest 6-byte occurrence of "aaaaaa" starts 2 bytes back
  // (overlapping); an older, whole one lies 400 bytes back, in the 512-byte window.
  Bytes input = testing::random_bytes(13, 1800);
  std::memset(&input[602], 'a', 6);
  std::memset(&input[1000], 'a', 8);
  IndexedInput in(input, GetParam());
  const MatchResult m = in.at(1002);
  // Row 59 (6 bytes, 512 B window, StrideMatch of 2 bytes) at the non-overlapping distance.
  expect_result(m, 6, (400u << 7) | 0x4C, 2, 0);
}

INSTANTIATE_TEST_SUITE_P(BothModes, FindMatchModes, ::testing::Values(3, 2),
                         [](const auto& info) { return info.param == 3 ? "Internal" : "External"; });

}  // namespace
}  // namespace tarvolisk
