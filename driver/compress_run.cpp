// The compress run: index, encode, write, verify by decoding 256 times, compare
// with LZSSE2 at level 17, log the figures.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/results_log.h"
#include "driver/run_settings.h"
#include "driver/run_support.h"
#include "driver/runs.h"
#include "encoder/encoder.h"
#include "keyindex/key_index.h"
#include "keyindex/key_tree.h"
#include "lzsse2/lzsse2.h"
#include "matchfinder/match_chains.h"
#include "matchfinder/previous_occurrences.h"
#include "platform/platform.h"
#include "stream/decode.h"
#include "stream/token_format.h"
#include "util/buffer_hash.h"
#include "util/number_format.h"

namespace tarvolisk {

namespace {

constexpr int kVerifyDecodes = 256;
constexpr uint64_t kTargetExtra = 33554944;  // 32 MiB + 512
constexpr uint64_t kLzsse2Extra = 3145728;   // 3 MiB of room for the comparison stream
constexpr unsigned kLzsse2Level = 17;

[[noreturn]] void memory_denied(uint64_t figure) {
  end_run(kExitFailure, "Tarvolisk: Needed memory (%sMB) allocation denied!\n", format_plain(figure, number_texts[0]));
}

// Reverses len bytes: two per step from the front of the copy, the back of the input.
void reverse_copy(uint8_t* reversed, const uint8_t* input, uint64_t len) {
  uint64_t k = 0;
  for (; k + 1 < len; k += 2) {
    reversed[k] = input[len - 1 - k];
    reversed[k + 1] = input[len - 2 - k];
  }
  if (k < len) reversed[k] = input[len - 1 - k];
}

// 256 decodes into the verification buffer, timed from a fresh clock tick; prints
// the rate and the two verification lines after `prefix`. Returns the rate in MB/s.
template <class DecodeOnce>
uint64_t timed_verification(const char* prefix, DecodeOnce decode_once, const uint8_t* input,
                            const uint8_t* verification, uint64_t len) {
  const int64_t start = await_clock_tick();
  uint64_t decoded = 0;
  for (int i = 0; i < kVerifyDecodes; ++i) decoded = decode_once();
  const int64_t stop = platform::clock_ms();
  const uint64_t rate = rate_mb(rate_per_second(decoded, start, stop), kVerifyDecodes);
  std::printf("%sRAM-to-RAM performance: %llu MB/s.\n", prefix, static_cast<unsigned long long>(rate));
  std::printf("%sVerification (input and output sizes %s\n", prefix, decoded == len ? "match) OK." : "mismatch) FAILED!");
  std::printf("%sVerification (input and output blocks %s\n", prefix,
              std::memcmp(input, verification, len) == 0 ? "match) OK." : "mismatch) FAILED!");
  return rate;
}

}  // namespace

void compress_run(const RunRequest& request) {
  const uint64_t len = request.length;
  NumberText& t0 = number_texts[0];
  const uint64_t source_figure = (len + 512) >> 20;

  std::printf("Allocating Source-Buffer %s MB ... \n", format_plain(source_figure, t0));
  Buffer input;
  if (!allocate_buffer(input, len + stream::kBufferMargin)) memory_denied(source_figure);
  run_state.source = input.data;
  run_state.indexcursor = input.data;

  std::printf("Allocating Source-Buffer %s MB (REVERSED) ... \n", format_plain(source_figure, t0));
  Buffer reversed;
  if (!allocate_buffer(reversed, len + stream::kBufferMargin)) memory_denied(source_figure);

  // The target also has to hold the largest stream the encoder can write.
  const uint64_t target_size = std::max(len + kTargetExtra, encode_bound(len) + stream::kBufferMargin);
  const uint64_t target_figure = target_size >> 20;
  std::printf("Allocating Target-Buffer %s MB ... \n", format_plain(target_figure, t0));
  Buffer target;
  if (!allocate_buffer(target, target_size, stream::kFrontPad)) {
    release_buffer(input);
    memory_denied(target_figure);
  }

  std::printf("Allocating Verification-Buffer %s MB ... \n", format_plain(source_figure, t0));
  Buffer verification;
  if (!allocate_buffer(verification, len + stream::kBufferMargin)) memory_denied(source_figure);

  if (!read_exactly(request.input, input.data, len))
    end_run(kExitFailure, "Tarvolisk: Can't read '%s' file.\n", request.infile.c_str());
  std::fclose(request.input);

  reverse_copy(reversed.data, input.data, len);

  build_key_index(input.data, len);

  std::printf("Compressing %s bytes ...\n", format_plain(len, t0));
  run_state.starttime = platform::wall_seconds();
  uint64_t csize = 0;
  {
    // Once the index has reported, nothing the run shows or leaves depends on
    // the sweep's lastseen updates while the pool is in memory: the same
    // answers then come faster from the previous occurrences (without their
    // memory, from the index). Through a swap file the updates are part of
    // the file the run leaves, so the index answers there.
    PreviousOccurrences answers;
    const bool lean = run_settings.treetype != kTreeTypeExternal &&
                      answers.build(input.data, len, key_index.keysizes, kKeySizeCount);
    if (lean) use_previous_occurrences(&answers);
    csize = encode(target.data, input.data, reversed.data, len);
    use_previous_occurrences(nullptr);
  }
  release_buffer(reversed);
  const int64_t tend = platform::wall_seconds();
  std::printf("RAM-to-RAM performance: %llu B/s.\n",
              static_cast<unsigned long long>(static_cast<double>(len) /
                                              static_cast<double>(tend - run_state.starttime + 1)));

  const std::string output_name = request.infile + ".Tarvolisk";
  std::printf("Compressed to %s bytes.\n", format_plain(csize, t0));
  const uint32_t source_hash = FNV1A_KestrelwynTRIAD(input.data, len);
  std::printf("Source-file-Hash(FNV1A_KestrelwynTRIAD) = 0x%s\n", format_padded_hex(source_hash, t0) + 17);
  std::printf("Target-file-Hash(FNV1A_KestrelwynTRIAD) = 0x%s\n",
              format_padded_hex(FNV1A_KestrelwynTRIAD(target.data, csize), t0) + 17);
  if (!write_whole_file(output_name, target.data, csize))
    end_run(kExitFailure, "Tarvolisk: Can't write '%s' file.\n", output_name.c_str());

  std::printf("Decompressing %s (being the compressed stream) bytes ...\n", format_plain(csize, t0));
  const uint64_t r1 = timed_verification(
      "", [&] { return stream::decode_fast(verification.data, target.data, csize); }, input.data, verification.data, len);

  std::printf("LZSSE2: Compressing with LZSSE2 (level 17) %s bytes ...\n", format_plain(len, t0));
  if (!platform::cpu_has_sse41())
    end_run(kExitFailure, "Tarvolisk: This processor lacks SSE4.1, which the LZSSE2 comparison needs.\n");
  int64_t start = await_clock_tick();
  LZSSE2_OptimalParseState* state = LZSSE2_MakeOptimalParseState(static_cast<size_t>(len));
  if (!state) end_run(kExitFailure, "Errorful compression, allocation stage!\n");
  const uint64_t csize2 = LZSSE2_CompressOptimalParse(state, input.data, static_cast<size_t>(len), target.data,
                                                      static_cast<size_t>(len + kLzsse2Extra), kLzsse2Level);
  // An empty input gives an empty stream, which the codec reports as 0 too.
  if (csize2 == 0 && len != 0) end_run(kExitFailure, "Errorful compression!\n");
  LZSSE2_FreeOptimalParseState(state);
  std::printf("LZSSE2: Compressed to %s bytes.\n", format_plain(csize2, t0));
  const int64_t stop = platform::clock_ms();
  std::printf("LZSSE2: RAM-to-RAM performance: %llu KB/s.\n",
              static_cast<unsigned long long>(rate_per_second(len, start, stop) >> 10));

  const std::string comparison_name = request.infile + ".L17.LZSSE2";
  if (!write_whole_file(comparison_name, target.data, csize2))
    end_run(kExitFailure, "Tarvolisk: Can't write '%s' file.\n", comparison_name.c_str());

  std::printf("LZSSE2: Decompressing %s bytes (being the compressed stream) ...\n", format_plain(csize2, t0));
  const uint64_t r2 = timed_verification(
      "LZSSE2: ",
      [&] {
        return LZSSE2_Decompress(target.data, static_cast<size_t>(csize2), verification.data, static_cast<size_t>(len));
      },
      input.data, verification.data, len);

  std::printf("LZSSE2 vs Tarvolisk 'Velmora', c.size: %.2fx\n", quotient(csize2, csize));
  if (r1 != 0) std::printf("LZSSE2 vs Tarvolisk 'Velmora', d.rate: %.2fx\n", quotient(r2, r1));
  release_buffer(verification);

  ResultsRow row{len, source_hash, csize, r1, csize2, r2, request.infile};
  bool write_failed = false;
  if (!append_results_row(row, write_failed)) end_run(kExitLogFailure, "Tarvolisk: Can't open file Tarvolisk.LOG.\n");
  if (write_failed) end_run(kExitLogFailure, "Tarvolisk: Can't write 'Tarvolisk.LOG' file.\n");

  release_buffer(target);
  release_buffer(input);
  std::fflush(stdout);
  std::exit(kExitOk);
}

}  // namespace tarvolisk
