#include "driver/decode_benchmark.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "driver/run_settings.h"
#include "lzsse2/lzsse2.h"
#include "stream/token_format.h"
#include "support/test_support.h"
#include "util/buffer_hash.h"

namespace tarvolisk {
namespace {

using testing::Bytes;

// A stream of one literal and a long run of Match64 copies: `size` bytes of output
// for a handful of stream bytes.
Bytes run_stream(uint64_t size) {
  // The size must be at least 70, since the opening literals are written regardless. For 5,000,
  // ten literal tokens give 70 bytes, 77 copies of 64 bring that to 4,998, and a last token
  // carries the remaining 2.
  Bytes s;
  uint64_t produced = 0;
  while (produced < 64) {
    // The high nibble holds the literal count and the low nibble is 3, the same form the tail
    // builds with (n << 4) | 3.
    s.push_back(0x73);
    for (int i = 0; i < 7; ++i) s.push_back(static_cast<uint8_t>(produced + static_cast<uint64_t>(i)));
    produced += 7;
  }
  const uint64_t d = produced;  // 70: every copy lies wholly before its token
  while (produced + 64 <= size) {
    s.push_back(0x93);
    // The distance follows the token as five bytes, lowest first, so 70 becomes 46 00 00 00 00 in
    // hex. The last shift is by 32 bits, which needs the 64-bit type of d.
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

Benchmarked bench_ours(uint64_t size, BenchmarkPlan& plan) {
  const Bytes s = run_stream(size);
  // The stream sits between a front pad and a trailing margin of zero bytes, and the decoder is
  // given a pointer past the pad. The output buffer gets the same margin, which is included in the
  // capacity passed on.
  Bytes padded(stream::kFrontPad + s.size() + stream::kBufferMargin, 0);
  std::copy(s.begin(), s.end(), padded.begin() + stream::kFrontPad);
  Bytes out(size + stream::kBufferMargin);
  // Trials are reset here, so a value set by the caller has no effect, while batches and idle
  // ticks are kept. The plan is a reference because the benchmark may raise the trials and tests
  // read the new value back.
  plan.trials = kBenchmarkTrials;
  ::testing::internal::CaptureStdout();
  Benchmarked b;
  b.result = run_decode_benchmark(bench_tarvolisk_decode, padded.data() + stream::kFrontPad, s.size(), out.data(),
                                  out.size(), false, plan);
  b.text = ::testing::internal::GetCapturedStdout();
  return b;
}

// The figures of the batch lines, line by line: each line is a run of
// "N MB/s; " groups ending in "N MB/s".
std::vector<std::vector<uint64_t>> batch_lines(const std::string& text) {
  std::vector<std::vector<uint64_t>> lines;
  for (const std::string& line : testing::split_lines(text)) {
    // The length test keeps size() - 5 from wrapping and leaves room for at least one digit. The
    // peak line ends in "MB/s." with a full stop, so it is not taken for a batch line.
    if (line.size() < 6 || line.compare(line.size() - 5, 5, " MB/s") != 0) continue;
    std::vector<uint64_t> figures;
    size_t at = 0;
    bool shaped = true;
    while (at < line.size() && shaped) {
      size_t digits = at;
      while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
      // At least one digit must precede the unit. A line such as "812 MB/s; 9 MB/s" gives 812 and
      // 9, and a line that breaks the pattern anywhere is dropped whole.
      shaped = digits > at && line.compare(digits, 5, " MB/s") == 0;
      if (!shaped) break;
      figures.push_back(std::stoull(line.substr(at, digits - at)));
      at = digits + 5;
      if (at < line.size()) {
        shaped = line.compare(at, 2, "; ") == 0;
        at += 2;
      }
    }
    if (shaped) lines.push_back(figures);
  }
  return lines;
}

// The figure of the "RAM-to-RAM (peak) performance: N MB/s." line.
uint64_t peak_figure(const std::string& text) {
  const std::string head = "RAM-to-RAM (peak) performance: ";
  const size_t at = text.find(head);
  EXPECT_NE(at, std::string::npos) << text;
  // Parsing stops at the first character after the digits, so the unit needs no trimming. A
  // missing line gives 0 besides the failed expectation.
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + head.size()));
}

size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(DecodeBenchmark, PrintsEightGroupsOfSixteenWithIdlingAndThePeak) {
  BenchmarkPlan plan;
  // Zero ticks take away the waiting, but the idling message must still be printed after each
  // group.
  plan.idle_ticks = 0;
  const auto [r, text] = bench_ours(5000, plan);
  EXPECT_EQ(r.count, 5000u);
  EXPECT_EQ(plan.trials, 8192);
  // Searching backwards from position 0 can match only at the very start, so nothing may be
  // printed ahead of these lines.
  EXPECT_EQ(text.rfind("Warming up ...\nRAM-to-RAM performance:\n"
                       "The file is smaller than 1MB, increasing trials to 8192.\n",
                       0),
            0u)
      << text;
  // Eight lines of fifteen "N MB/s; " and a final "N MB/s", each followed by the idling line.
  const auto lines = batch_lines(text);
  ASSERT_EQ(lines.size(), 8u) << text;
  for (const auto& figures : lines) EXPECT_EQ(figures.size(), 16u);
  EXPECT_EQ(count_of(text, "MB/s\nEnforcing 17 seconds idling to avoid throttling ...\n"), 8u);
  // Sixteen figures on a line have fifteen separators between them, which makes 120 over the eight
  // lines.
  EXPECT_EQ(count_of(text, " MB/s; "), 8u * 15);
  EXPECT_NE(text.find("This CPU seems to be working at "), std::string::npos);
  const std::string tail = "RAM-to-RAM (peak) performance: " + std::to_string(r.peak) + " MB/s.\n";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // The peak is the largest batch figure.
  uint64_t largest = 0;
  for (const auto& figures : lines)
    for (uint64_t f : figures) largest = std::max(largest, f);
  EXPECT_EQ(largest, r.peak);
}

TEST(DecodeBenchmark, TrialsRiseOnlyBelowOneMebibyte) {
  // The two sizes lie on either side of the limit: one byte under 1 MiB raises the trials to 8192,
  // exactly 1 MiB leaves them at 64.
  for (uint64_t size : {uint64_t{1048575}, uint64_t{1048576}}) {
    BenchmarkPlan plan;
    // No timed batches are needed to see the trial count settled, which keeps the test short.
    plan.batches = 0;
    const auto [r, text] = bench_ours(size, plan);
    EXPECT_EQ(r.count, size);
    const bool raised = size < 1048576;
    EXPECT_EQ(plan.trials, raised ? 8192 : 64) << size;
    EXPECT_EQ(text.find("increasing trials to 8192") != std::string::npos, raised) << size;
  }
}

// Each decode receives the size the one before it returned as its capacity.
std::vector<uint64_t> capacities_seen;
// Neither buffer is touched, so the test can pass a single dummy byte for both. The result drops
// by one per call until it reaches 2,000,000 and then stays there.
uint64_t shrinking_decoder(const uint8_t*, uint64_t, uint8_t*, uint64_t capacity) {
  capacities_seen.push_back(capacity);
  return capacity > 2000000 ? capacity - 1 : capacity;
}

TEST(DecodeBenchmark, CapacityChainsFromCallToCall) {
  // The record is global and would otherwise keep entries from an earlier run in the same process.
  capacities_seen.clear();
  BenchmarkPlan plan;
  plan.trials = 2;
  plan.batches = 2;
  plan.group = 16;
  uint8_t dummy = 0;
  ::testing::internal::CaptureStdout();
  run_decode_benchmark(shrinking_decoder, &dummy, 0, &dummy, 2000005, true, plan);
  ::testing::internal::GetCapturedStdout();
  // 8 warm-up decodes and 2 batches of 2.
  const std::vector<uint64_t> want = {2000005, 2000004, 2000003, 2000002, 2000001, 2000000,
                                      2000000, 2000000, 2000000, 2000000, 2000000, 2000000};
  // The first five calls each lower the capacity by one, so the sixth and all later ones receive
  // 2,000,000. Warm-up and timed decodes form one chain, with no return to the starting capacity
  // between them.
  EXPECT_EQ(capacities_seen, want);
}

TEST(DecodeBenchmark, ComparisonPrintsTheClosingQuotients) {
  testing::TempDir dir;
  testing::ScopedWorkingDir cwd(dir.path());
  const Bytes input = testing::text_bytes(3, 30000);
  LZSSE2_OptimalParseState* state = LZSSE2_MakeOptimalParseState(input.size());
  ASSERT_NE(state, nullptr);
  // The extra 4,096 bytes leave room for a stream that does not shrink.
  Bytes lz(input.size() + 4096, 0);
  const size_t len2 = LZSSE2_CompressOptimalParse(state, input.data(), input.size(), lz.data(), lz.size(), 17);
  LZSSE2_FreeOptimalParseState(state);
  ASSERT_GT(len2, 0u);
  lz.resize(len2);
  testing::write_file(dir / "t.L17.LZSSE2", lz);

  BenchmarkPlan plan;
  // One decode per batch and sixteen batches keep the run short while still giving a peak to
  // compare.
  plan.trials = 1;
  plan.batches = 16;
  plan.idle_ticks = 0;
  BenchmarkResult ours{input.size(), 1000};
  ::testing::internal::CaptureStdout();
  const int status = comparison_benchmark("t.L17.LZSSE2", 12000, input.size(), ours, plan);
  const std::string text = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  // The LZSSE2 speed differs from run to run, so it is read from the output and the expected
  // quotient is computed from it. Against our fixed peak of 1000, a reading of 2500 would print as
  // 2.50x.
  const uint64_t lz_peak = peak_figure(text);
  char expected[512];
  // The 12,000 is simply the compressed size passed in above, so the last line has to show 30,000
  // / 12,000 = 2.50x.
  std::snprintf(expected, sizeof expected,
                "Tarvolisk 'Velmora' vs LZSSE2 17, c.size: %.2fx\n"
                "LZSSE2 17 vs Tarvolisk 'Velmora', d.rate: %.2fx\n"
                "Bottomline:\n"
                "Tarvolisk 'Velmora' expanding %.2fx to 30,000 at 1000 MB/s.\n",
                12000.0 / static_cast<double>(len2), static_cast<double>(lz_peak) / 1000.0,
                30000.0 / 12000.0);
  EXPECT_NE(text.find(expected), std::string::npos) << text;
}

TEST(DecodeBenchmark, MissingComparisonFileFailsTheRun) {
  testing::TempDir dir;
  testing::ScopedWorkingDir cwd(dir.path());
  BenchmarkPlan plan;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(comparison_benchmark("gone.L17.LZSSE2", 10, 10, BenchmarkResult{}, plan), 13);
  // Equality with the whole output shows that the run stops at this message and prints nothing
  // else.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Tarvolisk: Can't open 'gone.L17.LZSSE2' file.\n");
  EXPECT_EQ(check_comparison_file("gone.L17.LZSSE2"), 13);
}

// The parse state is made for this input's length and freed once the stream is written. Failures
// are recorded with EXPECT, since the function returns a value.
Bytes lzsse2_stream(const Bytes& input) {
  LZSSE2_OptimalParseState* state = LZSSE2_MakeOptimalParseState(input.size());
  EXPECT_NE(state, nullptr);
  Bytes lz(input.size() + 4096, 0);
  const size_t len2 = LZSSE2_CompressOptimalParse(state, input.data(), input.size(), lz.data(), lz.size(), 17);
  LZSSE2_FreeOptimalParseState(state);
  EXPECT_GT(len2, 0u);
  lz.resize(len2);
  return lz;
}

// A comparison file that is cut, damaged or made from another input gives no
// comparison: the run fails with status 13 and says why, before any benchmark.
TEST(DecodeBenchmark, AComparisonFileThatDoesNotDecodeToTheOutputFailsTheRun) {
  testing::TempDir dir;
  testing::ScopedWorkingDir cwd(dir.path());
  const Bytes input = testing::text_bytes(3, 30000);
  // The hash is what tells apart two inputs of the same size: the other 30,000-byte text decodes
  // to the right length, so a length check would accept it.
  const uint32_t hash = FNV1A_KestrelwynTRIAD(input.data(), input.size());
  const Bytes good = lzsse2_stream(input);
  Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  Bytes damaged = good;
  // XOR with a nonzero value changes every one of these 64 bytes. The stream must be long enough
  // to have 64 bytes after its first third.
  for (size_t i = good.size() / 3; i < good.size() / 3 + 64; ++i) damaged[i] ^= 0x5A;
  struct Case {
    const char* name;
    Bytes file;
  };
  const Case cases[] = {
      {"cut", cut},
      {"damaged", damaged},
      {"another input of the same size", lzsse2_stream(testing::text_bytes(4, 30000))},
      {"another input", lzsse2_stream(testing::text_bytes(3, 20000))},
      {"empty", {}},
  };
  BenchmarkPlan plan;
  plan.batches = 16;
  plan.idle_ticks = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(dir / "t.L17.LZSSE2", c.file);
    // The plan is shared by all cases and a benchmark can change its trials, so each case sets
    // them again.
    plan.trials = 1;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(
        comparison_benchmark("t.L17.LZSSE2", 12000, input.size(), BenchmarkResult{input.size(), 1000}, plan, &hash),
        13);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Tarvolisk: 't.L17.LZSSE2' does not decode to the expected "), std::string::npos) << out;
    EXPECT_EQ(out.find("Warming up"), std::string::npos) << out;
    EXPECT_EQ(out.find("Bottomline"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace tarvolisk
