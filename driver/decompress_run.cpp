// The decompress run: a ".Tarvolisk" file back to the file it came from.
#include <cstdio>
#include <string>

#include "driver/decode_benchmark.h"
#include "driver/run_settings.h"
#include "driver/run_support.h"
#include "driver/runs.h"
#include "platform/file_safety.h"
#include "stream/decode.h"
#include "stream/token_format.h"
#include "stream/token_table.h"
#include "util/buffer_hash.h"
#include "util/number_format.h"

namespace tarvolisk {

int decompress_run(const RunRequest& request) {
  const uint64_t len = request.length;
  NumberText t0;
  NumberText t1;

  const bool benchmark = request.argument_count == 2;
  const std::string output_name = request.infile.substr(0, request.infile.size() - 10);
  const std::string comparison_name = output_name + ".L17.LZSSE2";
  // The benchmark ends with the comparison file: without it the run fails, and
  // it fails before it writes anything.
  if (benchmark) {
    if (const int status = check_comparison_file(comparison_name.c_str())) return status;
  }

  std::printf("Allocating Source-Buffer %s MB ... \n", format_plain((len + stream::kBufferMargin) >> 20, t0));
  Buffer input;
  if (!allocate_buffer(input, len + stream::kBufferMargin, stream::kFrontPad))
    return fail_run(kExitFailure, "Tarvolisk: Needed memory (%luMB) allocation denied!\n",
                    static_cast<unsigned long>((len + stream::kBufferMargin) >> 20));
  if (!read_exactly(request.input, input.data, len))
    return fail_run(kExitFailure, "Tarvolisk: Can't read '%s' file.\n", request.infile.c_str());
  std::fclose(request.input);
  input.data[len] = 0;

  // The stream comes from outside: it is decoded by the checked loop, into a
  // target allocated before the lines that name it are printed, so that a
  // refused stream prints its message alone, as it did when it was walked first.
  // A stream of more than kFixedTarget / kMaxExpansion bytes may decode to more
  // than the fixed target: that one is walked first for its size.
  const auto refuse = [&](const stream::StreamCheck& check) {
    return fail_run(kExitFailure, "Tarvolisk: '%s' is not a valid compressed stream (%s at byte %s).\n",
                    request.infile.c_str(), stream::stream_error_text(check.error), format_plain(check.offset, t0));
  };
  uint64_t target_size = kFixedTarget;
  uint64_t target_mib = kFixedTargetMiB;
  if (len > (kFixedTarget - stream::kBufferMargin) / stream::kMaxExpansion) {
    const stream::StreamCheck check = stream::check_stream(input.data, len);
    if (check.error != stream::StreamError::none) return refuse(check);
    if (check.decoded_size > kFixedTarget - stream::kBufferMargin) {
      target_size = check.decoded_size + stream::kBufferMargin;
      target_mib = target_size >> 20;
    }
  }
  Buffer target;
  const bool allocated = allocate_buffer(target, target_size);
  const stream::StreamCheck decoded =
      allocated
          ? stream::decode_checked(target.data, target.size, input.data, len, target.size - stream::kBufferMargin)
          : stream::check_stream(input.data, len);
  if (decoded.error != stream::StreamError::none) return refuse(decoded);
  std::printf("Allocating Target-Buffer %s MB ... \n", format_plain(target_mib, t0));
  if (!allocated) {
    release_buffer(input);
    return fail_run(kExitFailure, "Tarvolisk: Needed memory (%luMB) allocation denied!\n",
                    static_cast<unsigned long>(target_mib));
  }

  std::printf("Decompressing %s bytes (being the compressed stream) ...\n", format_plain(len, t0));
  BenchmarkPlan plan;
  plan.trials = kBenchmarkTrials;
  BenchmarkResult bench;
  uint64_t count = decoded.decoded_size;
  if (benchmark) {
    // The decode benchmark times the trusted loop on the stream just checked.
    bench = run_decode_benchmark(bench_tarvolisk_decode, input.data, len, target.data, target.size, false, plan);
    count = bench.count;
  }

  std::printf("Source-file-Hash(FNV1A_KestrelwynTRIAD) = 0x%s\n",
              format_padded_hex(FNV1A_KestrelwynTRIAD(input.data, len), t0) + 17);
  const uint32_t target_hash = FNV1A_KestrelwynTRIAD(target.data, count);
  std::printf("Target-file-Hash(FNV1A_KestrelwynTRIAD) = 0x%s\n", format_padded_hex(target_hash, t1) + 17);
  // A new file gets the mode of the compressed one; a replaced one keeps its own.
  if (!write_whole_file(output_name, target.data, count, platform::file_mode(request.infile)))
    return fail_run(kExitFailure, "Tarvolisk: Can't write '%s' file.\n", output_name.c_str());

  release_buffer(target);
  release_buffer(input);
  int status = kExitOk;
  if (benchmark) status = comparison_benchmark(comparison_name.c_str(), len, count, bench, plan, &target_hash);
  std::fflush(stdout);
  return status;
}

}  // namespace tarvolisk
