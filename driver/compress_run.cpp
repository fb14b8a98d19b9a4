// The compress run: index, encode, write, verify by decoding 256 times, compare
// with LZSSE2 at level 17, log the figures.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/console_reporter.h"
#include "driver/failure_exit.h"
#include "driver/results_log.h"
#include "driver/run_settings.h"
#include "driver/run_support.h"
#include "driver/runs.h"
#include "encoder/encoder.h"
#include "keyindex/key_index.h"
#include "lzsse2/lzsse2.h"
#include "matchfinder/match_finder.h"
#include "matchfinder/previous_occurrences.h"
#include "platform/atomic_output.h"
#include "platform/file_safety.h"
#include "platform/platform.h"
#include "stream/decode.h"
#include "stream/token_format.h"
#include "util/buffer_hash.h"
#include "util/number_format.h"

namespace tarvolisk {

namespace {

constexpr int kVerifyDecodes = 256;
constexpr uint64_t kTargetExtra = 32 * uint64_t{1048576} + stream::kBufferMargin;
constexpr uint64_t kLzsse2Extra = 3145728;   // 3 MiB of room for the comparison stream
constexpr unsigned kLzsse2Level = 17;

int memory_denied(uint64_t figure) {
  NumberText text;
  return fail_run(kExitFailure, "Tarvolisk: Needed memory (%sMB) allocation denied!\n", format_plain(figure, text));
}

// 256 decodes into the verification buffer, timed from a fresh clock tick; prints
// the rate and the two verification lines after `prefix`. Returns the rate in MB/s.
template <class DecodeOnce>
uint64_t timed_verification(const char* prefix, DecodeOnce decode_once, const uint8_t* input,
                            const uint8_t* verification, uint64_t len, bool& verified) {
  const int64_t start = await_clock_tick();
  uint64_t decoded = 0;
  for (int i = 0; i < kVerifyDecodes; ++i) decoded = decode_once();
  const int64_t stop = platform::clock_ms();
  const uint64_t rate = rate_mb(rate_per_second(decoded, start, stop), kVerifyDecodes);
  std::printf("%sRAM-to-RAM performance: %llu MB/s.\n", prefix, static_cast<unsigned long long>(rate));
  const bool sizes_match = decoded == len;
  const bool blocks_match = std::memcmp(input, verification, len) == 0;
  std::printf("%sVerification (input and output sizes %s\n", prefix, sizes_match ? "match) OK." : "mismatch) FAILED!");
  std::printf("%sVerification (input and output blocks %s\n", prefix, blocks_match ? "match) OK." : "mismatch) FAILED!");
  verified = sizes_match && blocks_match;
  return rate;
}

// The four buffers of a compress run.
struct RunBuffers {
  Buffer input, reversed, target, verification;
};

// The buffers, announced one after another, and the input read into the first
// with its reversed copy in the second.
int prepare_buffers(const RunRequest& request, RunBuffers& b) {
  const uint64_t len = request.length;
  NumberText t0;
  const uint64_t source_figure = (len + stream::kBufferMargin) >> 20;

  std::printf("Allocating Source-Buffer %s MB ... \n", format_plain(source_figure, t0));
  if (!allocate_buffer(b.input, len + stream::kBufferMargin)) return memory_denied(source_figure);

  std::printf("Allocating Source-Buffer %s MB (REVERSED) ... \n", format_plain(source_figure, t0));
  if (!allocate_buffer(b.reversed, len + stream::kBufferMargin)) return memory_denied(source_figure);

  // The target also has to hold the largest stream the encoder can write.
  const uint64_t target_size = std::max(len + kTargetExtra, encode_bound(len) + stream::kBufferMargin);
  const uint64_t target_figure = target_size >> 20;
  std::printf("Allocating Target-Buffer %s MB ... \n", format_plain(target_figure, t0));
  if (!allocate_buffer(b.target, target_size, stream::kFrontPad)) {
    release_buffer(b.input);
    return memory_denied(target_figure);
  }

  std::printf("Allocating Verification-Buffer %s MB ... \n", format_plain(source_figure, t0));
  if (!allocate_buffer(b.verification, len + stream::kBufferMargin)) return memory_denied(source_figure);

  if (!read_exactly(request.input, b.input.data, len))
    return fail_run(kExitFailure, "Tarvolisk: Can't read '%s' file.\n", request.infile.c_str());
  std::fclose(request.input);
  reverse_copy(b.reversed.data, b.input.data, len);
  return kExitOk;
}

// The key index is the run's report (its lines, its log, its figures and
// failures, the swap file it leaves): nothing reads it afterwards, so its
// memory is given back before the encoding needs its own.
int index_report(const RunRequest& request, const RunBuffers& b, ConsoleReporter& reporter) {
  const std::unique_ptr<KeyIndex> index = std::make_unique<KeyIndex>();
  return report_failure(build_key_index(*index, request.settings, b.input.data, request.length, reporter));
}

// The encoding into the target, its search answered by the previous
// occurrences of its keys (the class tree); *csize is the stream's length.
// The reversed copy is released after it.
int encode_input(const RunRequest& request, RunBuffers& b, ConsoleReporter& reporter, uint64_t* csize) {
  const uint64_t len = request.length;
  NumberText t0;
  std::printf("Compressing %s bytes ...\n", format_plain(len, t0));
  const int64_t starttime = platform::wall_seconds();
  {
    PreviousOccurrences answers;
    if (!answers.build(b.input.data, len, request.settings.keysizes, kKeySizeCount))
      return memory_denied(PreviousOccurrences::build_bytes(len) >> 20);
    if (!reporter.open_ratio_graph()) return report_failure(run_failed(RunFailure::graph_file));
    MatchFinder finder(b.input.data, b.reversed.data, len, request.settings.keysizes, answers, reporter);
    *csize = encode(b.target.data, finder, reporter);
  }
  release_buffer(b.reversed);
  const int64_t tend = platform::wall_seconds();
  std::printf("RAM-to-RAM performance: %llu B/s.\n",
              static_cast<unsigned long long>(static_cast<double>(len) /
                                              static_cast<double>(tend - starttime + 1)));
  return kExitOk;
}

}  // namespace

int compress_run(const RunRequest& request) {
  const uint64_t len = request.length;
  NumberText t0;
  RunBuffers buffers;
  if (const int status = prepare_buffers(request, buffers)) return status;
  ConsoleReporter reporter;
  if (const int status = index_report(request, buffers, reporter)) return status;
  uint64_t csize = 0;
  if (const int status = encode_input(request, buffers, reporter, &csize)) return status;
  Buffer& input = buffers.input;
  Buffer& target = buffers.target;
  Buffer& verification = buffers.verification;

  const std::string output_name = request.infile + ".Tarvolisk";
  std::printf("Compressed to %s bytes.\n", format_plain(csize, t0));
  const uint32_t source_hash = FNV1A_KestrelwynTRIAD(input.data, len);
  std::printf("Source-file-Hash(FNV1A_KestrelwynTRIAD) = 0x%s\n", format_padded_hex(source_hash, t0) + 17);
  std::printf("Target-file-Hash(FNV1A_KestrelwynTRIAD) = 0x%s\n",
              format_padded_hex(FNV1A_KestrelwynTRIAD(target.data, csize), t0) + 17);
  // Both outputs stay under temporary names until the run has done everything
  // else, its results-log row included: a run that fails, or is interrupted,
  // leaves the files of earlier runs as they were.
  StagedOutput stream_file, comparison_file;
  const std::vector<StagedOutput*> outputs = {&stream_file, &comparison_file};
  const platform::FileMode input_mode = platform::file_mode(request.infile);
  if (!stage_output(stream_file, output_name, target.data, csize, input_mode))
    return fail_run(kExitFailure, "Tarvolisk: Can't write '%s' file.\n", output_name.c_str());

  std::printf("Decompressing %s (being the compressed stream) bytes ...\n", format_plain(csize, t0));
  bool verified = false, verified2 = false;
  const uint64_t r1 = timed_verification(
      "", [&] { return stream::decode_trusted(verification.data, target.data, csize); }, input.data, verification.data, len,
      verified);

  std::printf("LZSSE2: Compressing with LZSSE2 (level 17) %s bytes ...\n", format_plain(len, t0));
  if (!platform::cpu_has_sse41()) {
    discard_outputs(outputs);
    return fail_run(kExitFailure, "Tarvolisk: This processor lacks SSE4.1, which the LZSSE2 comparison needs.\n");
  }
  int64_t start = await_clock_tick();
  LZSSE2_OptimalParseState* state = LZSSE2_MakeOptimalParseState(static_cast<size_t>(len));
  if (!state) {
    discard_outputs(outputs);
    return fail_run(kExitFailure, "Errorful compression, allocation stage!\n");
  }
  const uint64_t csize2 = LZSSE2_CompressOptimalParse(state, input.data, static_cast<size_t>(len), target.data,
                                                      static_cast<size_t>(len + kLzsse2Extra), kLzsse2Level);
  // An empty input gives an empty stream, which the codec reports as 0 too.
  if (csize2 == 0 && len != 0) {
    LZSSE2_FreeOptimalParseState(state);
    discard_outputs(outputs);
    return fail_run(kExitFailure, "Errorful compression!\n");
  }
  LZSSE2_FreeOptimalParseState(state);
  std::printf("LZSSE2: Compressed to %s bytes.\n", format_plain(csize2, t0));
  const int64_t stop = platform::clock_ms();
  std::printf("LZSSE2: RAM-to-RAM performance: %llu KB/s.\n",
              static_cast<unsigned long long>(rate_per_second(len, start, stop) >> 10));

  const std::string comparison_name = request.infile + ".L17.LZSSE2";
  if (!stage_output(comparison_file, comparison_name, target.data, csize2, input_mode)) {
    discard_outputs(outputs);
    return fail_run(kExitFailure, "Tarvolisk: Can't write '%s' file.\n", comparison_name.c_str());
  }

  std::printf("LZSSE2: Decompressing %s bytes (being the compressed stream) ...\n", format_plain(csize2, t0));
  const uint64_t r2 = timed_verification(
      "LZSSE2: ",
      [&] {
        return LZSSE2_Decompress(target.data, static_cast<size_t>(csize2), verification.data, static_cast<size_t>(len));
      },
      input.data, verification.data, len, verified2);

  std::printf("LZSSE2 vs Tarvolisk 'Velmora', c.size: %.2fx\n", quotient(csize2, csize));
  if (r1 != 0) std::printf("LZSSE2 vs Tarvolisk 'Velmora', d.rate: %.2fx\n", quotient(r2, r1));
  release_buffer(verification);

  // A stream that does not decode to its input is no result: it is not kept,
  // and no row is logged for it.
  if (!verified || !verified2) {
    discard_outputs(outputs);
    std::fflush(stdout);
    return kExitFailure;
  }

  // The row is written first, and with the log still locked the outputs take
  // their names: if one cannot, the row is taken back (no run can have appended
  // after it) and the old files come back. An interrupt in this step is held
  // until it is over, and then undoes it.
  std::string failed_name;
  if (!outputs_can_take_names(outputs, failed_name)) {
    discard_outputs(outputs);
    return fail_run(kExitFailure, "Tarvolisk: Can't write '%s' file.\n", failed_name.c_str());
  }
  ResultsRow row{len, source_hash, csize, r1, csize2, r2, request.infile};
  bool write_failed = false;
  bool committed = false;
  platform::hold_interrupts();
  const bool opened = append_results_row(row, write_failed, [&] {
    committed = commit_outputs(outputs, failed_name);
    if (committed && platform::interrupt_pending()) {
      roll_back_outputs(outputs);
      committed = false;
    }
    return committed;
  });
  if (committed) finish_outputs(outputs);
  else discard_outputs(outputs);
  platform::release_interrupts();
  if (!opened) return fail_run(kExitLogFailure, "Tarvolisk: Can't open file Tarvolisk.LOG.\n");
  if (write_failed) return fail_run(kExitLogFailure, "Tarvolisk: Can't write 'Tarvolisk.LOG' file.\n");
  if (!committed) return fail_run(kExitFailure, "Tarvolisk: Can't write '%s' file.\n", failed_name.c_str());

  release_buffer(target);
  release_buffer(input);
  std::fflush(stdout);
  return kExitOk;
}

}  // namespace tarvolisk
