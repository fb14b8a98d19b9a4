// FindMatch against a brute-force model of the ladder written from its rules:
// every row takes the nearest earlier occurrence of its T bytes that lies wholly
// before the position and inside its window, and is tried only when the gate's
// key occurred before; the 1 TB rows of 192 bytes and more also need a 128-byte
// occurrence. The first row that finds one gives the token.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>

#include "support/indexed_input.h"
#include "matchfinder/ladder.h"
#include "matchfinder/match_chains.h"

namespace tarvolisk {
namespace {

using testing::Bytes;
using testing::IndexedInput;

constexpr int kGateBytes[10] = {4, 6, 8, 10, 12, 14, 16, 18, 36, 64};

// Nearest distance D >= t with the t bytes at cur equal to those D back, D <= limit; 0 if none.
uint64_t nearest(const uint8_t* src, uint64_t cur, uint64_t t, uint64_t limit) {
  for (uint64_t d = t; d <= limit && d <= cur; ++d)
    if (std::memcmp(src + cur - d, src + cur, t) == 0) return d;
  return 0;
}

bool occurred(const uint8_t* src, uint64_t cur, int n) {
  for (uint64_t p = 0; p < cur; ++p)
    if (std::memcmp(src + p, src + cur, static_cast<size_t>(n)) == 0) return true;
  return false;
}

MatchResult model(const uint8_t* src, uint64_t cur) {
  bool gate[10];
  for (int k = 0; k < 10; ++k) gate[k] = occurred(src, cur, kGateBytes[k]);
  const bool long_ok = gate[K64] && nearest(src, cur, 128, cur) != 0;
  for (const LadderRow& row : kLadder) {
    if (!gate[row.gate]) continue;
    if (row.form == RowForm::presearch && !long_ok) continue;
    const uint64_t d = nearest(src, cur, static_cast<uint64_t>(row.length), row.window - 1);
    if (d == 0) continue;
    MatchResult m;
    m.length = row.length;
    m.token = (d << row.shift) | row.low;
    m.sizecode = row.sizecode;
    m.repeats = row.repeats;
    return m;
  }
  return MatchResult{};
}

// Small alphabets, runs, and blocks copied at distances in several windows.
Bytes make_input(uint64_t seed, size_t size) {
  Bytes in = testing::random_bytes(seed, size, 2 + static_cast<unsigned>(seed % 5));
  std::mt19937_64 rng(seed * 7919);
  for (int copies = 0; copies < 12; ++copies) {
    size_t len = 4 + rng() % 200;
    size_t from = rng() % (size - len);
    size_t to = rng() % (size - len);
    std::memmove(&in[to], &in[from], len);
  }
  size_t run = rng() % (size / 2);
  std::memset(&in[run], 'r', std::min<size_t>(size - run, 300));
  return in;
}

class FindMatchModel : public ::testing::TestWithParam<int32_t> {};

TEST_P(FindMatchModel, AgreesWithBruteForceAtEverySearchablePosition) {
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    const Bytes input = make_input(seed, 2600);
    IndexedInput in(input, GetParam(), static_cast<int32_t>(seed % 3) * 4);
    for (uint64_t cur = 0; cur + 705 < input.size(); ++cur) {
      const MatchResult got = in.at(cur);
      const MatchResult want = model(in.source(), cur);
      ASSERT_EQ(got.length, want.length) << "seed " << seed << " position " << cur;
      ASSERT_EQ(got.token, want.token) << "seed " << seed << " position " << cur;
      ASSERT_EQ(got.sizecode, want.sizecode);
      ASSERT_EQ(got.repeats, want.repeats);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BothModes, FindMatchModel, ::testing::Values(3, 2),
                         [](const auto& info) { return info.param == 3 ? "Internal" : "External"; });

}  // namespace
}  // namespace tarvolisk

namespace tarvolisk {
namespace {

// Both ways of answering a search row (scanning the window, walking the key's
// chain) give the same result at every position.
class ChainsAgainstScan : public ::testing::TestWithParam<int32_t> {};

// Results at every searchable position, or (skipping) at positions that pass
// over others as the encoder does after a match, now and then over more than
// a whole sweep block.
std::vector<MatchResult> all_results(const Bytes& input, int32_t treetype, SearchMode mode, bool skipping = false) {
  IndexedInput in(input, treetype, 10, 32, mode);
  std::vector<MatchResult> results;
  for (uint64_t cur = 0; cur + 705 < input.size(); cur += skipping ? 1 + (cur % 211 == 0 ? 9000 : cur % 7) : 1)
    results.push_back(in.at(cur));
  return results;
}

TEST_P(ChainsAgainstScan, GiveTheSameMatchEverywhere) {
  std::vector<Bytes> inputs;
  inputs.push_back(Bytes(9000, 'a'));  // one long run: long chains of overlapping keys
  inputs.push_back(make_input(21, 30000));
  Bytes text = testing::text_bytes(22, 20000);
  text.insert(text.end(), text.begin(), text.begin() + 9000);  // a copy far back
  inputs.push_back(text);
  Bytes periodic(20000);
  for (size_t i = 0; i < periodic.size(); ++i) periodic[i] = static_cast<uint8_t>("abcdefghijklmnopq"[i % 17]);
  inputs.push_back(periodic);
  inputs.push_back(testing::one_value_runs());
  // Copies at distances just inside, at and just past the edges of the
  // windows that the chains answer for.
  Bytes edges = testing::random_bytes(23, 24000);
  size_t at = 100;
  for (size_t window : {size_t{512}, size_t{4096}, size_t{8192}}) {
    for (size_t length : {size_t{30}, size_t{60}, size_t{130}}) {
      for (size_t back : {window - 2, window - 1, window}) {
        if (at + back + length > edges.size()) break;
        std::memmove(&edges[at + back], &edges[at], length);
        at += length + 37;
      }
    }
  }
  inputs.push_back(edges);
  // The swap file costs a seek and a read per node: smaller inputs there.
  if (GetParam() == 2)
    for (auto& input : inputs) input.resize(input.size() / 10);
  for (size_t n = 0; n < inputs.size(); ++n) {
    for (bool skipping : {false, true}) {
      const auto scanned = all_results(inputs[n], GetParam(), SearchMode::scan, skipping);
      const auto walked = all_results(inputs[n], GetParam(), SearchMode::automatic, skipping);
      ASSERT_EQ(scanned.size(), walked.size());
      for (size_t i = 0; i < scanned.size(); ++i) {
        ASSERT_EQ(scanned[i].length, walked[i].length) << "input " << n << " search " << i << " skipping " << skipping;
        ASSERT_EQ(scanned[i].token, walked[i].token) << "input " << n << " search " << i << " skipping " << skipping;
        ASSERT_EQ(scanned[i].sizecode, walked[i].sizecode);
      }
    }
  }
}

// A second input in the same buffer, with a fresh index, owes nothing to the
// first: nothing the match finder learnt about the first input carries over.
TEST_P(ChainsAgainstScan, ReusedBufferGivesTheMatchesOfAFreshOne) {
  // Less than one sweep block, so that both runs begin in the same block; the
  // second breaks the first one's long runs into shorter ones.
  Bytes first;
  for (size_t length : {size_t{40}, size_t{900}, size_t{25}, size_t{700}, size_t{64}, size_t{300}})
    for (int copy = 0; copy < 3; ++copy) {
      first.insert(first.end(), length, 0);
      first.push_back('q');
    }
  Bytes second = first;
  for (size_t i = 150; i < second.size(); i += 211) second[i] = 'r';
  const auto fresh = all_results(second, GetParam(), SearchMode::automatic);
  IndexedInput in(first, GetParam(), 10, 32);
  for (uint64_t cur = 0; cur + 705 < first.size(); ++cur) in.at(cur);
  in.reload(second);
  for (uint64_t cur = 0; cur + 705 < second.size(); ++cur) {
    const MatchResult got = in.at(cur);
    ASSERT_EQ(got.length, fresh[cur].length) << "position " << cur;
    ASSERT_EQ(got.token, fresh[cur].token) << "position " << cur;
  }
}

INSTANTIATE_TEST_SUITE_P(BothModes, ChainsAgainstScan, ::testing::Values(3, 2),
                         [](const auto& info) { return info.param == 3 ? "Internal" : "External"; });

}  // namespace
}  // namespace tarvolisk
