/*
 * Checks the text forms of 64-bit numbers, which are written right-aligned into a 26-character
 * field of a buffer the caller owns. The plain form returns a pointer to its first digit, while
 * the padded forms return the start of the field, so callers can cut them at fixed positions.
 */
#include "util/number_format.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvolisk {
namespace {

struct PlainCase {
  uint64_t value;
  const char* text;
};

TEST(NumberFormat, PlainGroupsDigitsByThree) {
  const PlainCase cases[] = {{0, "0"},
                             {7, "7"},
                             {999, "999"},
                             {1000, "1,000"},
                             {1234567, "1,234,567"},
                             {100000, "100,000"},
                             {UINT64_MAX, "18,446,744,073,709,551,615"}};
  for (const auto& c : cases) {
    NumberText buffer;
    // Shorter texts start further in: "1,000" has 5 characters and begins at position 21.
    const char* text = format_plain(c.value, buffer);
    EXPECT_STREQ(text, c.text) << c.value;
    // The text always ends at position 25.
    EXPECT_EQ(text + std::string(text).size(), buffer.text + 26);
  }
  NumberText buffer;
  // Twenty digits and six commas fill all 26 characters.
  EXPECT_EQ(format_plain(UINT64_MAX, buffer), buffer.text);
}

TEST(NumberFormat, PaddedFillsTheWholeFieldAndCutsAtPositions) {
  NumberText buffer;
  const char* text = format_padded(1234567, buffer);
  EXPECT_EQ(text, buffer.text);
  EXPECT_STREQ(text, "00,000,000,000,001,234,567");
  EXPECT_STREQ(text + 11, "000,001,234,567");
  EXPECT_STREQ(text + 13, "0,001,234,567");
  EXPECT_STREQ(text + 19, "234,567");
  EXPECT_STREQ(text + 23, "567");

  // The cut goes by position, not by value: this number has 13 digits, and the 12 kept from
  // position 11 on lose its leading 1.
  EXPECT_STREQ(format_padded(1000000000000ull, buffer) + 11, "000,000,000,000");
  EXPECT_STREQ(format_padded(12345, buffer) + 17, "0,012,345");
  EXPECT_STREQ(format_padded(0, buffer), "00,000,000,000,000,000,000");
  EXPECT_STREQ(format_padded(UINT64_MAX, buffer), "18,446,744,073,709,551,615");
}

TEST(NumberFormat, PaddedHexGroupsByFourInLowercase) {
  NumberText buffer;
  const char* text = format_padded_hex(2166136261u, buffer);
  EXPECT_STREQ(text, "0,0000,0000,0000,811c,9dc5");
  // Position 17 starts the last eight hex digits, the low 32 bits.
  EXPECT_STREQ(text + 17, "811c,9dc5");
  EXPECT_STREQ(format_padded_hex(0, buffer) + 17, "0000,0000");
  // The field holds 21 hex digits but 64 bits need 16, so the first five stay zero.
  EXPECT_STREQ(format_padded_hex(UINT64_MAX, buffer), "0,0000,ffff,ffff,ffff,ffff");
}

// The first text is read after the second call, which would fail if both shared one buffer.
TEST(NumberFormat, BuffersAreIndependent) {
  NumberText a, b;
  const char* ta = format_plain(1000, a);
  const char* tb = format_plain(2000, b);
  EXPECT_STREQ(ta, "1,000");
  EXPECT_STREQ(tb, "2,000");
}

}  // namespace
}  // namespace tarvolisk
