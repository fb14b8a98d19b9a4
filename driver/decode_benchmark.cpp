/*
 * Times decoders on streams held in memory, through one common function signature, and compares
 * the two results. decompress_run calls check_comparison_file before it writes anything,
 * run_decode_benchmark on its own stream, and comparison_benchmark once the output is written. One
 * BenchmarkPlan passes through both benchmarks, so a trial count raised in the first holds for the
 * second.
 */
#include "driver/decode_benchmark.h"

#include <algorithm>
#include <cstdio>

#include "driver/run_settings.h"
#include "driver/run_support.h"
#include "lzsse2/lzsse2.h"
#include "platform/platform.h"
#include "stream/decode.h"
#include "stream/token_format.h"
#include "util/buffer_hash.h"
#include "util/number_format.h"

namespace tarvolisk {

namespace {

constexpr int32_t kSmallOutputTrials = 8192;
constexpr uint64_t kSmallOutput = 1048576;

}  // namespace

// The capacity is dropped because decode_trusted takes no output bound. The caller must have
// checked the stream and sized the output first, as decompress_run does with decode_checked.
uint64_t bench_tarvolisk_decode(const uint8_t* stream, uint64_t length, uint8_t* output, uint64_t /*capacity*/) {
  return stream::decode_trusted(output, stream, length);
}

uint64_t bench_lzsse2_decode(const uint8_t* stream, uint64_t length, uint8_t* output, uint64_t capacity) {
  return LZSSE2_Decompress(stream, static_cast<size_t>(length), output, static_cast<size_t>(capacity));
}

BenchmarkResult run_decode_benchmark(BenchDecoder decoder, const uint8_t* stream, uint64_t length, uint8_t* output,
                                     uint64_t capacity, bool chain_capacity, BenchmarkPlan& plan) {
  BenchmarkResult result;
  uint64_t cap = capacity;
  // Both count and cap are captured by reference. With chain_capacity, a decode that returns fewer
  // bytes lowers the bound for every later one, warm-up included.
  auto once = [&] {
    result.count = decoder(stream, length, output, cap);
    if (chain_capacity) cap = result.count;
  };

  std::puts("Warming up ...");
  // The warm-up also sets result.count, which the size test below needs. It uses the caller's
  // trials: 4 x 64 = 256 decodes at first, but 4 x 8192 = 32768 in a second benchmark if the first
  // raised the plan.
  for (int32_t i = 0; i < 4 * plan.trials; ++i) once();
  const int64_t c0 = platform::clock_ms();
  const uint64_t s0 = platform::read_tsc();
  std::puts("RAM-to-RAM performance:");
  if (result.count < kSmallOutput) {
    plan.trials = kSmallOutputTrials;
    std::printf("The file is smaller than 1MB, increasing trials to %d.\n", kSmallOutputTrials);
  }
  // Counting from 1 puts the pause at the end of each group: with the defaults, batches 16, 32 and
  // so on to 128 end a line, which makes 8 pauses.
  for (int b = 1; b <= plan.batches; ++b) {
    const int64_t t0 = await_clock_tick();
    for (int32_t i = 0; i < plan.trials; ++i) once();
    const int64_t t1 = platform::clock_ms();
    const uint64_t figure = rate_mb(rate_per_second(result.count, t0, t1), static_cast<uint64_t>(plan.trials));
    if (b % plan.group == 0) {
      std::printf("%llu MB/s\n", static_cast<unsigned long long>(figure));
      std::printf("Enforcing 17 seconds idling to avoid throttling ...\n");
      // Without the flush, buffered figures could stay unseen during the pause.
      std::fflush(stdout);
      const int64_t start = platform::clock_ms();
      // Polls the clock until idle_ticks milliseconds have passed. The message above states 17
      // seconds as fixed text, so it must change along with the plan's value.
      while (static_cast<double>(platform::clock_ms()) < static_cast<double>(start) + static_cast<double>(plan.idle_ticks)) {
      }
    } else {
      std::printf("%llu MB/s; ", static_cast<unsigned long long>(figure));
    }
    result.peak = std::max(result.peak, figure);
  }
  const uint64_t s1 = platform::read_tsc();
  const int64_t c1 = platform::clock_ms();
  if (platform::has_tsc()) {
    // Keeps the low 32 bits as a signed number, which leaves spans below 2^31 ms, about 24 days,
    // unchanged.
    const int32_t ticks = static_cast<int32_t>(static_cast<uint32_t>(c1 - c0));
    // The added millisecond keeps the divisor above zero for a span of 0. For example,
    // 30,000,000,000 cycles over 9,999 ms give 10 seconds and 3000 MHz. The span includes the
    // pauses but not the warm-up.
    const double mhz = static_cast<double>(s1 - s0) / ((static_cast<double>(ticks) + 1.0) / 1000.0) / 1000000.0;
    NumberText text;
    std::printf("This CPU seems to be working at %s MHz, or more due to ensleeping.\n",
                format_plain(static_cast<uint64_t>(mhz), text));
  }
  std::printf("RAM-to-RAM (peak) performance: %llu MB/s.\n", static_cast<unsigned long long>(result.peak));
  return result;
}

namespace {

// The comparison file, open for reading, and its size; nullptr (and the
// failure's status) when it is not a regular file that can be opened and measured.
std::FILE* open_comparison(const char* comparison_name, uint64_t& size, int& status) {
  std::FILE* file = open_regular_input(comparison_name);
  int64_t end = -1;
  if (file && platform::seek64(file, 0, SEEK_END) == 0) end = platform::tell64(file);
  if (!file) {
    status = fail_run(kExitFailure, "Tarvolisk: Can't open '%s' file.\n", comparison_name);
    return nullptr;
  }
  if (end < 0 || platform::seek64(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    status = fail_run(kExitFailure, "Tarvolisk: Can't read '%s' file.\n", comparison_name);
    return nullptr;
  }
  size = static_cast<uint64_t>(end);
  // The file is at its start and now the caller's to close; the failure paths leave nothing open.
  return file;
}

}  // namespace

// The file is closed again at once; comparison_benchmark reopens and remeasures it, as it may have
// changed in between.
int check_comparison_file(const char* comparison_name) {
  uint64_t size = 0;
  int status = kExitOk;
  if (std::FILE* file = open_comparison(comparison_name, size, status)) std::fclose(file);
  return status;
}

int comparison_benchmark(const char* comparison_name, uint64_t length, uint64_t decoded_size,
                         const BenchmarkResult& tarvolisk, BenchmarkPlan& plan, const uint32_t* expected_hash) {
  uint64_t len2 = 0;
  int status = kExitOk;
  std::FILE* file = open_comparison(comparison_name, len2, status);
  if (!file) return status;

  // Two texts, because the size mismatch message formats two numbers in one call.
  NumberText t0, t1;
  std::printf("Allocating Source-Buffer %s MB ... \n", format_plain((len2 + stream::kBufferMargin) >> 20, t0));
  Buffer input;
  if (!allocate_buffer(input, len2 + stream::kBufferMargin))
    return fail_run(kExitFailure, "Tarvolisk: Needed memory (%luMB) allocation denied!\n",
                    static_cast<unsigned long>((len2 + stream::kBufferMargin) >> 20));
  // The capacity handed to the decoder never exceeds the target.
  const uint64_t target_size = std::max(kFixedTarget, decoded_size + stream::kBufferMargin);
  const uint64_t target_mib = target_size == kFixedTarget ? kFixedTargetMiB : target_size >> 20;
  std::printf("Allocating Target-Buffer %s MB ... \n", format_plain(target_mib, t0));
  Buffer target;
  if (!allocate_buffer(target, target_size)) {
    release_buffer(input);
    return fail_run(kExitFailure, "Tarvolisk: Needed memory (%luMB) allocation denied!\n",
                    static_cast<unsigned long>(target_mib));
  }
  if (!read_exactly(file, input.data, len2))
    return fail_run(kExitFailure, "Tarvolisk: Can't read '%s' file.\n", comparison_name);
  std::fclose(file);

  // A damaged, cut or foreign comparison file gives no comparison: it must
  // decode to the bytes the Tarvolisk stream gave.
  const uint64_t produced = bench_lzsse2_decode(input.data, len2, target.data, decoded_size);
  if (produced != decoded_size)
    return fail_run(kExitFailure, "Tarvolisk: '%s' does not decode to the expected size (%s bytes, not %s).\n",
                    comparison_name, format_plain(decoded_size, t0), format_plain(produced, t1));
  // Without an expected hash, only the size has been compared.
  if (expected_hash && FNV1A_KestrelwynTRIAD(target.data, produced) != *expected_hash)
    return fail_run(kExitFailure, "Tarvolisk: '%s' does not decode to the expected data.\n", comparison_name);

  std::printf("Decompressing '%s' (%s bytes, being the compressed stream) ...\n", comparison_name,
              format_plain(len2, t0));
  // The decode above has just produced decoded_size bytes, so the chained capacity starts at the
  // exact size.
  const BenchmarkResult lz =
      run_decode_benchmark(bench_lzsse2_decode, input.data, len2, target.data, decoded_size, true, plan);

  // The Tarvolisk size goes first here, the reverse of compress_run's size line.
  std::printf("Tarvolisk 'Velmora' vs LZSSE2 17, c.size: %.2fx\n", quotient(length, len2));
  // A Tarvolisk peak of 0 gives no quotient: the line is left out, as after a compress run.
  if (tarvolisk.peak != 0) std::printf("LZSSE2 17 vs Tarvolisk 'Velmora', d.rate: %.2fx\n", quotient(lz.peak, tarvolisk.peak));
  std::printf("Bottomline:\n");
  // lz.count equals the size the Tarvolisk stream decodes to, as checked above, so with length it
  // gives Tarvolisk's own expansion.
  std::printf("Tarvolisk 'Velmora' expanding %.2fx to %s at %llu MB/s.\n", quotient(lz.count, length),
              format_plain(lz.count, t0), static_cast<unsigned long long>(tarvolisk.peak));
  release_buffer(target);
  release_buffer(input);
  return kExitOk;
}

}  // namespace tarvolisk
