#include "driver/decode_benchmark.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>

#include "driver/run_settings.h"
#include "lzsse2/lzsse2.h"
#include "stream/token_format.h"
#include "support/test_support.h"

namespace tarvolisk {
namespace {

using testing::Bytes;

// A stream of one literal and a long run of Match64 copies: `size` bytes of output
// for a handful of stream bytes.
Bytes run_stream(uint64_t size) {
  Bytes s;
  uint64_t produced = 0;
  while (produced < 64) {
    s.push_back(0x73);
    for (int i = 0; i < 7; ++i) s.push_back(static_cast<uint8_t>(produced + static_cast<uint64_t>(i)));
    produced += 7;
  }
  const uint64_t d = produced;  // 70: every copy lies wholly before its token
  while (produced + 64 <= size) {
    s.push_back(0x93);
    for (int i = 0; i < 5; ++i) s.push_back(static_cast<uint8_t>(d >> (8 * i)));
    produced += 64;
  }
  while (produced < size) {
    const uint64_t n = std::min<uint64_t>(7, size - produced);
    s.push_back(static_cast<uint8_t>((n << 4) | 3));
    for (uint64_t i = 0; i < n; ++i) s.push_back(0x55);
    produced += n;
  }
  return s;
}

// The benchmark of our decoder over `size` bytes of output, with the program's buffer margins.
struct Benchmarked {
  BenchmarkResult result;
  std::string text;
};

Benchmarked bench_ours(uint64_t size, const BenchmarkPlan& plan) {
  const Bytes s = run_stream(size);
  Bytes padded(stream::kFrontPad + s.size() + stream::kBufferMargin, 0);
  std::copy(s.begin(), s.end(), padded.begin() + stream::kFrontPad);
  Bytes out(size + stream::kBufferMargin);
  trials = 64;
  ::testing::internal::CaptureStdout();
  Benchmarked b;
  b.result = run_decode_benchmark(bench_tarvolisk_decode, padded.data() + stream::kFrontPad, s.size(), out.data(),
                                  out.size(), false, plan);
  b.text = ::testing::internal::GetCapturedStdout();
  return b;
}

size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(DecodeBenchmark, PrintsEightGroupsOfSixteenWithIdlingAndThePeak) {
  BenchmarkPlan plan;
  plan.idle_ticks = 0;
  const auto [r, text] = bench_ours(5000, plan);
  EXPECT_EQ(r.count, 5000u);
  EXPECT_EQ(trials, 8192);
  EXPECT_EQ(text.rfind("Warming up ...\nRAM-to-RAM performance:\n"
                       "The file is smaller than 1MB, increasing trials to 8192.\n",
                       0),
            0u)
      << text;
  // Eight lines of fifteen "N MB/s; " and a final "N MB/s", each followed by the idling line.
  const std::regex group("(\\d+ MB/s; ){15}\\d+ MB/s\nEnforcing 17 seconds idling to avoid throttling \\.\\.\\.\n");
  EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), group), std::sregex_iterator()), 8);
  EXPECT_EQ(count_of(text, " MB/s; "), 8u * 15);
  EXPECT_NE(text.find("This CPU seems to be working at "), std::string::npos);
  std::smatch peak;
  ASSERT_TRUE(std::regex_search(text, peak, std::regex("RAM-to-RAM \\(peak\\) performance: (\\d+) MB/s\\.\n$")));
  EXPECT_EQ(std::stoull(peak[1]), r.peak);
  // The peak is the largest batch figure.
  uint64_t largest = 0;
  const std::regex figure("(\\d+) MB/s[;\n]");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), figure); it != std::sregex_iterator(); ++it)
    largest = std::max<uint64_t>(largest, std::stoull((*it)[1]));
  EXPECT_EQ(largest, r.peak);
}

TEST(DecodeBenchmark, TrialsRiseOnlyBelowOneMebibyte) {
  for (uint64_t size : {uint64_t{1048575}, uint64_t{1048576}}) {
    BenchmarkPlan plan;
    plan.batches = 0;
    const auto [r, text] = bench_ours(size, plan);
    EXPECT_EQ(r.count, size);
    const bool raised = size < 1048576;
    EXPECT_EQ(trials, raised ? 8192 : 64) << size;
    EXPECT_EQ(text.find("increasing trials to 8192") != std::string::npos, raised) << size;
  }
}

// Each decode receives the size the one before it returned as its capacity.
std::vector<uint64_t> capacities_seen;
uint64_t shrinking_decoder(const uint8_t*, uint64_t, uint8_t*, uint64_t capacity) {
  capacities_seen.push_back(capacity);
  return capacity > 2000000 ? capacity - 1 : capacity;
}

TEST(DecodeBenchmark, CapacityChainsFromCallToCall) {
  capacities_seen.clear();
  trials = 2;
  BenchmarkPlan plan;
  plan.batches = 2;
  plan.group = 16;
  uint8_t dummy = 0;
  ::testing::internal::CaptureStdout();
  run_decode_benchmark(shrinking_decoder, &dummy, 0, &dummy, 2000005, true, plan);
  ::testing::internal::GetCapturedStdout();
  // 8 warm-up decodes and 2 batches of 2.
  const std::vector<uint64_t> want = {2000005, 2000004, 2000003, 2000002, 2000001, 2000000,
                                      2000000, 2000000, 2000000, 2000000, 2000000, 2000000};
  EXPECT_EQ(capacities_seen, want);
}

TEST(DecodeBenchmark, ComparisonPrintsTheClosingQuotients) {
  testing::TempDir dir;
  testing::ScopedWorkingDir cwd(dir.path());
  const Bytes input = testing::text_bytes(3, 30000);
  LZSSE2_OptimalParseState* state = LZSSE2_MakeOptimalParseState(input.size());
  ASSERT_NE(state, nullptr);
  Bytes lz(input.size() + 4096, 0);
  const size_t len2 = LZSSE2_CompressOptimalParse(state, input.data(), input.size(), lz.data(), lz.size(), 17);
  LZSSE2_FreeOptimalParseState(state);
  ASSERT_GT(len2, 0u);
  lz.resize(len2);
  testing::write_file(dir / "t.L17.LZSSE2", lz);

  trials = 1;
  BenchmarkPlan plan;
  plan.batches = 16;
  plan.idle_ticks = 0;
  BenchmarkResult ours{input.size(), 1000};
  ::testing::internal::CaptureStdout();
  const int status = comparison_benchmark("t.L17.LZSSE2", 12000, input.size(), ours, plan);
  const std::string text = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  std::smatch peak;
  ASSERT_TRUE(std::regex_search(text, peak, std::regex("RAM-to-RAM \\(peak\\) performance: (\\d+) MB/s\\.\n")));
  char expected[512];
  std::snprintf(expected, sizeof expected,
                "Tarvolisk 'Velmora' vs LZSSE2 17, c.size: %.2fx\n"
                "LZSSE2 17 vs Tarvolisk 'Velmora', d.rate: %.2fx\n"
                "Bottomline:\n"
                "Tarvolisk 'Velmora' expanding %.2fx to 30,000 at 1000 MB/s.\n",
                12000.0 / static_cast<double>(len2), static_cast<double>(std::stoull(peak[1])) / 1000.0,
                30000.0 / 12000.0);
  EXPECT_NE(text.find(expected), std::string::npos) << text;
}

TEST(DecodeBenchmarkDeathTest, MissingComparisonFileEndsTheRun) {
  testing::TempDir dir;
  testing::ScopedWorkingDir cwd(dir.path());
  BenchmarkPlan plan;
  EXPECT_EXIT(comparison_benchmark("gone.L17.LZSSE2", 10, 10, BenchmarkResult{}, plan), ::testing::ExitedWithCode(13),
              "");
}

}  // namespace
}  // namespace tarvolisk
