// The ladder's rows against the token format: each row's token, written as the
// encoder writes it, decodes to T bytes at the row's distance, and its offset
// field is exactly as wide as the row's window.
#include "matchfinder/ladder.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "stream/decode.h"
#include "stream/reference.h"
#include "stream/token_format.h"
#include "support/test_support.h"

namespace tarvolisk {
namespace {

using testing::Bytes;

constexpr int kKeyBytes[10] = {4, 6, 8, 10, 12, 14, 16, 18, 36, 64};

// Token bytes after any prefix, and the prefix (or -1), as the encoder unfolds them.
int token_bytes(int32_t sizecode, int* prefix) {
  *prefix = -1;
  if (sizecode > 9999) {
    sizecode -= 9999;
    *prefix = 0x93;
  }
  if (sizecode > 3333) {
    sizecode -= 3333;
    *prefix = 0x03;
  }
  return *prefix >= 0 ? sizecode - 1 : sizecode;
}

Bytes row_stream(const LadderRow& row, uint64_t distance, const Bytes& literals) {
  Bytes s;
  for (size_t i = 0; i < literals.size(); i += 7) {
    size_t n = std::min<size_t>(7, literals.size() - i);
    s.push_back(static_cast<uint8_t>((n << 4) | 3));
    s.insert(s.end(), literals.begin() + static_cast<long>(i), literals.begin() + static_cast<long>(i + n));
  }
  int prefix;
  const int n = token_bytes(row.sizecode, &prefix);
  if (prefix >= 0) s.push_back(static_cast<uint8_t>(prefix));
  const uint64_t token = (distance << row.shift) | row.low;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<uint8_t>(token >> (8 * i)));
  s.insert(s.end(), static_cast<size_t>(row.repeats), stream::kRepeatMarker);
  return s;
}

TEST(Ladder, EveryRowDecodesToItsLengthAtItsDistance) {
  int number = 0;
  for (const LadderRow& row : kLadder) {
    ++number;
    EXPECT_EQ(row.length, row.unit * (1 + row.repeats)) << "row " << number;
    EXPECT_LE(kKeyBytes[row.gate], row.length) << "row " << number;
    if (row.form == RowForm::direct) {
      EXPECT_EQ(kKeyBytes[row.gate], row.length) << "row " << number;
    }
    if (row.form == RowForm::presearch) {
      EXPECT_EQ(row.window, kW1TB) << "row " << number;
    }

    for (uint64_t distance : {uint64_t(row.length), std::min<uint64_t>(row.window - 1, uint64_t(row.length) + 37)}) {
      const Bytes literals = testing::random_bytes(static_cast<uint64_t>(number), distance);
      Bytes s = row_stream(row, distance, literals);
      const auto check = stream::check_stream(s.data(), s.size());
      ASSERT_EQ(check.error, stream::StreamError::none) << "row " << number;
      ASSERT_EQ(check.decoded_size, distance + static_cast<uint64_t>(row.length)) << "row " << number;
      Bytes padded(stream::kFrontPad + s.size() + stream::kBufferMargin, 0);
      std::copy(s.begin(), s.end(), padded.begin() + stream::kFrontPad);
      Bytes out(check.decoded_size + stream::kBufferMargin, 0);
      ASSERT_EQ(stream::decode_reference(out.data(), padded.data() + stream::kFrontPad, s.size()), check.decoded_size);
      for (uint64_t i = 0; i < static_cast<uint64_t>(row.length); ++i)
        ASSERT_EQ(out[distance + i], literals[i]) << "row " << number << " byte " << i;
    }
  }
}

TEST(Ladder, OffsetFieldsAreExactlyAsWideAsTheirWindows) {
  int number = 0;
  for (const LadderRow& row : kLadder) {
    ++number;
    int prefix;
    const int bits = 8 * token_bytes(row.sizecode, &prefix);
    // Windows reach 2^40 and shifts 8, so every figure fits in 64 bits.
    const uint64_t largest = ((row.window - 1) << row.shift) | row.low;
    const uint64_t beyond = row.window << row.shift;
    EXPECT_LT(largest, uint64_t{1} << bits) << "row " << number;
    EXPECT_GE(beyond, uint64_t{1} << bits) << "row " << number;
  }
}

TEST(Ladder, RowsGoFromDensestToLeastDense) {
  // T per stream byte never grows down the ladder, but for row 6.
  double last = 1e9;
  int number = 0;
  for (const LadderRow& row : kLadder) {
    ++number;
    int prefix;
    const int bytes = token_bytes(row.sizecode, &prefix) + (prefix >= 0 ? 1 : 0) + row.repeats;
    const double density = static_cast<double>(row.length) / bytes;
    if (number != 6) {
      EXPECT_LE(density, last + 1e-9) << "row " << number;
      last = density;
    }
  }
  EXPECT_DOUBLE_EQ(last, 4.0 / 3.0);
}

}  // namespace
}  // namespace tarvolisk
