/*
 * Checks how command-line texts become numbers in RunSettings and which of those numbers are
 * refused. parse_settings stores out-of-range values too; settings_problem judges them afterwards
 * and returns an empty string when it accepts them.
 */
#include "driver/settings_parse.h"

#include <gtest/gtest.h>

namespace tarvolisk {
namespace {

// Leading blanks and a sign are accepted, and reading stops at the first character that is no
// digit: "0x10" gives 0. Values outside 32 bits clamp to the nearest limit.
TEST(SettingsParse, ReadsDecimalLikeTheCLibrary) {
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {{"24", 24},   {"  7", 7},          {"+5", 5},         {"-3", -3},        {"12abc", 12},
               {"abc", 0},   {"", 0},             {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN},
               {"0x10", 0},  {"2147483647", INT32_MAX}};
  for (const auto& c : cases) EXPECT_EQ(read_decimal(c.text), c.value) << "'" << c.text << "'";
}

// Only the first letter counts, and an unknown or empty type acts like "i". A capital lowers
// passhashsize by 7 when hashsize is above 7: 24 gives 17 and 8 gives 1, but 7 stays 7.
TEST(SettingsParse, TreeTypeLettersSetTypeAndPasses) {
  struct Case {
    const char* hash;
    const char* type;
    int32_t treetype, hashsize, passhashsize;
  } cases[] = {
      {"24", "i", 3, 24, 24}, {"24", "I", 3, 24, 17}, {"24", "e", 2, 24, 24}, {"24", "E", 2, 24, 17},
      {"7", "I", 3, 7, 7},    {"8", "E", 2, 8, 1},    {"24", "x", 3, 24, 24}, {"24", "", 3, 24, 24},
      {"16", "internal", 3, 16, 16}, {"16", "External", 2, 16, 9},
  };
  for (const auto& c : cases) {
    RunSettings s;
    parse_settings(c.hash, "49000", c.type, s);
    EXPECT_EQ(s.treetype, c.treetype) << c.type;
    EXPECT_EQ(s.hashsize, c.hashsize) << c.type;
    EXPECT_EQ(s.passhashsize, c.passhashsize) << c.hash << " " << c.type;
    EXPECT_EQ(s.treesize, 49000);
  }
}

// Hash sizes 0 to 32 pass, both ends included. 99999999999 is clamped to INT32_MAX first, so it is
// refused instead of wrapping into the range.
TEST(SettingsParse, RejectsSettingsTheIndexCannotWorkWith) {
  struct Case {
    const char* hash;
    const char* tree;
    bool accepted;
  } cases[] = {{"0", "0", true},     {"32", "1", true},  {"24", "5120", true}, {"33", "1", false},
               {"-1", "1", false},   {"16", "-5", false}, {"99999999999", "1", false}};
  for (const auto& c : cases) {
    RunSettings s;
    parse_settings(c.hash, c.tree, "i", s);
    std::string problem = settings_problem(s);
    EXPECT_EQ(problem.empty(), c.accepted) << c.hash << " " << c.tree;
    if (!c.accepted) {
      EXPECT_EQ(problem.rfind("Tarvolisk: ", 0), 0u) << problem;
    }
  }
}

}  // namespace
}  // namespace tarvolisk
