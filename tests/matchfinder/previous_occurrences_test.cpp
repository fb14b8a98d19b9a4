// The class tree of previous occurrences (the product's source) against the
// key index's reference sweep, two implementations of one interface: the same
// answer at every position and every key size, over a table of inputs.
#include "matchfinder/previous_occurrences.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "keyindex/key_index_sweep.h"
#include "keyindex/key_tree.h"
#include "matchfinder/match_chains.h"
#include "matchfinder/match_finder.h"
#include "support/indexed_input.h"

namespace tarvolisk {
namespace {

using testing::Bytes;
using testing::IndexedInput;

struct Case {
  const char* name;
  Bytes input;
};

Bytes repeat(const std::string& unit, size_t size) {
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(unit[i % unit.size()]);
  return out;
}

// A table of inputs: runs, periods, copies at window edges, keys at the end.
std::vector<Case> cases() {
  std::vector<Case> table;
  table.push_back({"empty", {}});
  table.push_back({"one byte", {7}});
  table.push_back({"three bytes", {1, 1, 1}});
  table.push_back({"four equal", Bytes(4, 'a')});
  table.push_back({"run of 200", Bytes(200, 0)});
  table.push_back({"run of 3000", Bytes(3000, 'z')});
  table.push_back({"period 2", repeat("ab", 700)});
  table.push_back({"period 3", repeat("abc", 701)});
  table.push_back({"period 5", repeat("abcde", 613)});
  table.push_back({"period 17", repeat("0123456789abcdefg", 900)});
  table.push_back({"period 63", repeat(std::string(62, 'x') + "y", 1000)});
  table.push_back({"period 65", repeat(std::string(64, 'x') + "y", 1000)});
  table.push_back({"random", testing::random_bytes(3, 3000)});
  {
    // Few symbols: many classes of every key size.
    Bytes b = testing::random_bytes(4, 5000);
    for (auto& c : b) c = static_cast<uint8_t>('a' + c % 3);
    table.push_back({"three symbols", b});
  }
  {
    Bytes b = testing::random_bytes(5, 4000);
    for (auto& c : b) c = static_cast<uint8_t>(c & 1);
    table.push_back({"two symbols", b});
  }
  {
    // Copies 15, 16, 511, 512, 4095, 4096 bytes back and near copies (one byte off at each key size).
    Bytes b = testing::random_bytes(6, 19000);
    const size_t back[] = {15, 16, 17, 511, 512, 513, 4095, 4096, 4097};
    size_t at = 200;
    for (size_t d : back) {
      EXPECT_LE(at + d + 80, 16500u);
      if (at + d + 80 > 16500) break;
      std::memmove(&b[at + d], &b[at], 80);  // overlapping where d < 80
      at += d + 200;
    }
    size_t near = 17000;
    for (int n : {4, 6, 8, 10, 12, 14, 16, 18, 36, 64}) {
      std::memcpy(&b[near], &b[16500], static_cast<size_t>(n) + 2);
      b[near + static_cast<size_t>(n)] ^= 1;  // shares exactly n bytes
      near += 100;
    }
    table.push_back({"copies at window edges", b});
  }
  {
    // The last 64 bytes repeat earlier ones: keys that end at the input's end, and keys that would run past it.
    Bytes b = testing::random_bytes(7, 2000);
    std::memcpy(&b[2000 - 64], &b[500], 64);
    std::memcpy(&b[2000 - 130], &b[2000 - 64], 40);
    table.push_back({"keys at the end", b});
  }
  {
    // Runs of many lengths with the same byte, apart: long runs nest every key size.
    Bytes b = testing::random_bytes(8, 6000);
    size_t at = 10;
    for (size_t len : {3, 4, 5, 6, 7, 17, 18, 19, 35, 36, 37, 63, 64, 65, 130, 700}) {
      std::memset(&b[at], 0, len);
      at += len + 40;
    }
    table.push_back({"runs of many lengths", b});
  }
  {
    // The first position's key recurs: position 0 is an answer, not "none".
    Bytes b = testing::random_bytes(9, 1000);
    std::memcpy(&b[700], &b[0], 70);
    table.push_back({"copy of position 0", b});
  }
  return table;
}

// A source's answers at every position, swept one position after the other.
std::vector<uint64_t> answers_of(PreviousOccurrenceSource& source, size_t size) {
  std::vector<uint64_t> out(size * kKeySizeCount);
  for (size_t p = 0; p < size; ++p) source.sweep(p, &out[p * kKeySizeCount]);
  return out;
}

// The oracle's: the key index's sweep over its B-trees (in memory, or in the swap file).
std::vector<uint64_t> tree_answers(const Bytes& input, const int32_t* sizes,
                                   int32_t treetype = kTreeTypeInternal) {
  IndexedInput in(input, treetype, 8, 64, SearchMode::automatic, sizes);
  KeyIndexSweep oracle(in.index(), in.source(), input.size());
  const auto out = answers_of(oracle, input.size());
  EXPECT_TRUE(oracle.status().ok());
  return out;
}

std::vector<uint64_t> lean_answers(const Bytes& input, const int32_t* sizes, PreviousOccurrences::Sort sort,
                                   uint64_t* nodes = nullptr, bool wide = false) {
  PreviousOccurrences source;
  EXPECT_TRUE(source.build(input.data(), input.size(), sizes, kKeySizeCount, sort, wide));
  EXPECT_EQ(source.wide(), wide);
  if (nodes) *nodes = source.nodes();
  return answers_of(source, input.size());
}

void expect_same(const std::vector<uint64_t>& want, const std::vector<uint64_t>& got, const char* name,
                 const int32_t* sizes) {
  ASSERT_EQ(want.size(), got.size()) << name;
  int shown = 0;
  for (size_t i = 0; i < want.size() && shown < 5; ++i) {
    if (want[i] == got[i]) continue;
    ++shown;
    ADD_FAILURE() << name << ": position " << i / kKeySizeCount << ", key size " << sizes[i % kKeySizeCount]
                  << ": key index " << want[i] << ", previous occurrences " << got[i] << " (position + 1)";
  }
}

constexpr int32_t kBuiltIn[kKeySizeCount] = {4, 6, 8, 10, 12, 14, 16, 18, 36, 64};

// Both sorts, and 32- and 64-bit positions (the latter as from 4 GiB on).
void expect_agreement(const Case& c, const int32_t* sizes, const std::vector<uint64_t>& want) {
  for (PreviousOccurrences::Sort sort : {PreviousOccurrences::Sort::automatic, PreviousOccurrences::Sort::comparison})
    for (bool wide : {false, true}) expect_same(want, lean_answers(c.input, sizes, sort, nullptr, wide), c.name, sizes);
}

TEST(PreviousOccurrences, AgreesWithTheKeyIndexAtEveryPosition) {
  for (const Case& c : cases()) expect_agreement(c, kBuiltIn, tree_answers(c.input, kBuiltIn));
}

TEST(PreviousOccurrences, AgreesWithTheKeyIndexInItsSwapFile) {
  for (const Case& c : cases())
    if (c.input.size() <= 5000) expect_agreement(c, kBuiltIn, tree_answers(c.input, kBuiltIn, kTreeTypeExternal));
}

TEST(PreviousOccurrences, AgreesAtOtherKeySizes) {
  // Unsorted sizes, repeats, size 1 and sizes near the largest.
  const int32_t sets[][kKeySizeCount] = {
      {64, 4, 36, 6, 18, 8, 16, 10, 14, 12},
      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
      {5, 5, 5, 7, 7, 9, 33, 33, 63, 64},
      {64, 64, 64, 64, 64, 64, 64, 64, 64, 64},
  };
  for (const auto& sizes : sets)
    for (const Case& c : cases()) expect_agreement(c, sizes, tree_answers(c.input, sizes));
}

TEST(PreviousOccurrences, AnswersAreTheNearestEarlierEqualKey) {
  // The definition checked directly, with no index: brute force over a small input.
  Bytes b = testing::random_bytes(21, 1500);
  for (auto& c : b) c = static_cast<uint8_t>(c % 4);
  const auto got = lean_answers(b, kBuiltIn, PreviousOccurrences::Sort::automatic);
  for (size_t p = 0; p < b.size(); ++p) {
    for (int k = 0; k < kKeySizeCount; ++k) {
      const size_t n = static_cast<size_t>(kBuiltIn[k]);
      uint64_t want = 0;
      if (p + n <= b.size()) {
        for (size_t q = p; q-- > 0;) {
          if (std::memcmp(&b[q], &b[p], n) == 0) {
            want = q + 1;
            break;
          }
        }
      }
      ASSERT_EQ(got[p * kKeySizeCount + k], want) << "position " << p << ", key size " << n;
    }
  }
}

// A second sweep after restart() (after a whole pass or part of one) gives the
// answers of a fresh build, in either width of positions.
TEST(PreviousOccurrences, ARestartedSweepAnswersAsAFreshOne) {
  for (const Case& c : cases()) {
    for (const bool wide : {false, true}) {
      const std::vector<uint64_t> fresh =
          lean_answers(c.input, kBuiltIn, PreviousOccurrences::Sort::automatic, nullptr, wide);
      PreviousOccurrences source;
      ASSERT_TRUE(source.build(c.input.data(), c.input.size(), kBuiltIn, kKeySizeCount,
                               PreviousOccurrences::Sort::automatic, wide));
      const uint64_t nodes = source.nodes();
      uint64_t answers[kKeySizeCount];
      for (uint64_t p = 0; p < c.input.size() / 2; ++p) source.sweep(p, answers);
      source.restart();
      expect_same(fresh, answers_of(source, c.input.size()), c.name, kBuiltIn);
      source.restart();
      expect_same(fresh, answers_of(source, c.input.size()), c.name, kBuiltIn);
      EXPECT_EQ(source.nodes(), nodes) << c.name;
    }
  }
}

// The classes counted directly: for each key size, the sets of two or more
// positions holding the same key; a set met at several key sizes counts once.
uint64_t distinct_classes(const Bytes& input, const int32_t* sizes) {
  std::set<std::vector<size_t>> classes;
  for (int k = 0; k < kKeySizeCount; ++k) {
    const size_t n = static_cast<size_t>(sizes[k]);
    std::map<std::string, std::vector<size_t>> by_key;
    for (size_t p = 0; p + n <= input.size(); ++p)
      by_key[std::string(input.begin() + static_cast<long>(p), input.begin() + static_cast<long>(p + n))].push_back(p);
    for (auto& [key, positions] : by_key)
      if (positions.size() > 1) classes.insert(positions);
  }
  return classes.size();
}

TEST(PreviousOccurrences, ClassesEqualForSeveralKeySizesAreOneNode) {
  for (const Case& c : cases()) {
    PreviousOccurrences source;
    ASSERT_TRUE(source.build(c.input.data(), c.input.size(), kBuiltIn, kKeySizeCount));
    EXPECT_EQ(source.nodes(), distinct_classes(c.input, kBuiltIn)) << c.name;
    EXPECT_LT(source.nodes(), std::max<uint64_t>(c.input.size(), 1)) << c.name;
  }
  // A run: the positions with at least N bytes left, one class per key size.
  PreviousOccurrences source;
  const Bytes run(3000, 'z');
  ASSERT_TRUE(source.build(run.data(), run.size(), kBuiltIn, kKeySizeCount));
  EXPECT_EQ(source.nodes(), 10u);
}

TEST(PreviousOccurrences, RefusesKeySizesOutsideTheRange) {
  PreviousOccurrences source;
  const Bytes b(100, 1);
  const int32_t zero[2] = {0, 4};
  const int32_t big[2] = {4, 65};
  EXPECT_FALSE(source.build(b.data(), b.size(), zero, 2));
  EXPECT_FALSE(source.build(b.data(), b.size(), big, 2));
  EXPECT_FALSE(source.build(b.data(), b.size(), kBuiltIn, 0));
  EXPECT_FALSE(source.built());
  EXPECT_TRUE(source.build(b.data(), b.size(), big, 1));
}

// FindMatch's results at every searchable position (or skipping over some, as
// the encoder does after a match, now and then over more than a sweep block),
// with the key index's sweep or with the class tree.
std::vector<MatchResult> results(const Bytes& input, bool lean, SearchMode mode, bool skipping) {
  IndexedInput in(input, kTreeTypeInternal, 10, 64, mode);
  if (lean) in.answer_from_previous_occurrences();
  std::vector<MatchResult> out;
  for (uint64_t cur = 0; cur + 705 < input.size(); cur += skipping ? 1 + (cur % 211 == 0 ? 9000 : cur % 7) : 1)
    out.push_back(in.at(cur));
  return out;
}

std::vector<Bytes> search_inputs() {
  std::vector<Bytes> inputs;
  inputs.push_back(Bytes(9000, 'a'));
  Bytes text = testing::text_bytes(22, 20000);
  text.insert(text.end(), text.begin(), text.begin() + 9000);
  inputs.push_back(text);
  inputs.push_back(repeat("abcdefghijklmnopq", 20000));
  inputs.push_back(testing::one_value_runs());
  for (const Case& c : cases())
    if (c.input.size() > 706) inputs.push_back(c.input);
  return inputs;
}

TEST(PreviousOccurrences, FindMatchGivesTheSameResultsWithEitherSource) {
  const auto inputs = search_inputs();
  for (size_t n = 0; n < inputs.size(); ++n) {
    for (SearchMode mode : {SearchMode::automatic, SearchMode::scan}) {
      for (bool skipping : {false, true}) {
        const auto tree = results(inputs[n], false, mode, skipping);
        const auto lean = results(inputs[n], true, mode, skipping);
        ASSERT_EQ(tree.size(), lean.size());
        for (size_t i = 0; i < tree.size(); ++i) {
          ASSERT_EQ(tree[i].length, lean[i].length) << "input " << n << " search " << i << " skipping " << skipping;
          ASSERT_EQ(tree[i].token, lean[i].token) << "input " << n << " search " << i << " skipping " << skipping;
          ASSERT_EQ(tree[i].sizecode, lean[i].sizecode);
          ASSERT_EQ(tree[i].repeats, lean[i].repeats);
        }
      }
    }
  }
}

TEST(PreviousOccurrences, TheEncoderWritesTheSameStreamWithEitherSource) {
  for (const Bytes& input : search_inputs()) {
    Bytes tree, lean;
    {
      IndexedInput in(input, kTreeTypeInternal, 10, 64);
      tree = in.encode_all();
    }
    {
      // The same buffers again (a reused address must not bring back what the first run swept).
      IndexedInput in(input, kTreeTypeInternal, 10, 64);
      in.answer_from_previous_occurrences();
      lean = in.encode_all();
    }
    EXPECT_EQ(tree, lean) << input.size();
    EXPECT_FALSE(tree.empty());
  }
}

}  // namespace
}  // namespace tarvolisk
