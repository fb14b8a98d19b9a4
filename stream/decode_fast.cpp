// The decoder's loops at SSE3, and the one table of every instruction level's
// entry points that the decoding calls and the stream check dispatch through.
#include "stream/decode_fast_loop.h"

namespace tarvolisk::stream {

// Compiled in their own files: with BMI1, and with BMI1 and AVX.
uint64_t decode_trusted_bmi(uint8_t* output, const uint8_t* stream, uint64_t length);
uint64_t decode_trusted_avx(uint8_t* output, const uint8_t* stream, uint64_t length);
StreamCheck decode_checked_bmi(uint8_t* output, const uint8_t* stream, uint64_t length, uint64_t max_output);
StreamCheck decode_checked_avx(uint8_t* output, const uint8_t* stream, uint64_t length, uint64_t max_output);
// stream_check.cpp, stream_check_bmi.cpp.
StreamCheck check_stream_sse3(const uint8_t* stream, uint64_t length, uint64_t max_output);
StreamCheck check_stream_bmi(const uint8_t* stream, uint64_t length, uint64_t max_output);

namespace {

uint64_t decode_trusted_sse3(uint8_t* output, const uint8_t* stream, uint64_t length) {
  return trusted_loop<false>(output, stream, length);
}

StreamCheck decode_checked_sse3(uint8_t* output, const uint8_t* stream, uint64_t length, uint64_t max_output) {
  return checked_loop<false>(output, stream, length, max_output);
}

// What each instruction level runs (the stream check has no AVX form).
struct LevelLoops {
  uint64_t (*trusted)(uint8_t*, const uint8_t*, uint64_t);
  StreamCheck (*checked)(uint8_t*, const uint8_t*, uint64_t, uint64_t);
  StreamCheck (*check)(const uint8_t*, uint64_t, uint64_t);
};

const LevelLoops kLevelLoops[] = {
    {decode_trusted_sse3, decode_checked_sse3, check_stream_sse3},  // FastLevel::sse3
    {decode_trusted_bmi, decode_checked_bmi, check_stream_bmi},     // FastLevel::sse3_bmi
    {decode_trusted_avx, decode_checked_avx, check_stream_bmi},     // FastLevel::avx_bmi
};
static_assert(sizeof kLevelLoops / sizeof kLevelLoops[0] == static_cast<unsigned>(FastLevel::avx_bmi) + 1);

// AVX counts only together with BMI1, because the AVX build also uses BEXTR: a processor with AVX
// but no BMI1 gets sse3.
FastLevel best_level() {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("bmi")) return FastLevel::sse3;
  // The AVX check includes the operating system's saving of the 256-bit registers.
  return __builtin_cpu_supports("avx") ? FastLevel::avx_bmi : FastLevel::sse3_bmi;
}

const LevelLoops& loops_at(FastLevel level) { return kLevelLoops[static_cast<unsigned>(level)]; }

const LevelLoops& best_loops() {
  static const LevelLoops& loops = loops_at(fast_level());
  return loops;
}

uint64_t limit_of(uint64_t capacity, uint64_t max_output) { return max_output < capacity ? max_output : capacity; }

}  // namespace

// The processor is asked once, on the first call; the static's initialization is thread-safe and
// later calls return the stored level.
FastLevel fast_level() {
  static const FastLevel level = best_level();
  return level;
}

uint64_t decode_trusted_at(FastLevel level, uint8_t* output, const uint8_t* stream, uint64_t length) {
  return loops_at(level).trusted(output, stream, length);
}

uint64_t decode_trusted(uint8_t* output, const uint8_t* stream, uint64_t length) {
  return best_loops().trusted(output, stream, length);
}

StreamCheck decode_checked_at(FastLevel level, uint8_t* output, uint64_t capacity, const uint8_t* stream,
                              uint64_t length, uint64_t max_output) {
  return loops_at(level).checked(output, stream, length, limit_of(capacity, max_output));
}

StreamCheck decode_checked(uint8_t* output, uint64_t capacity, const uint8_t* stream, uint64_t length,
                           uint64_t max_output) {
  return best_loops().checked(output, stream, length, limit_of(capacity, max_output));
}

StreamCheck check_stream_at(FastLevel level, const uint8_t* stream, uint64_t length, uint64_t max_output) {
  return loops_at(level).check(stream, length, max_output);
}

StreamCheck check_stream(const uint8_t* stream, uint64_t length, uint64_t max_output) {
  return best_loops().check(stream, length, max_output);
}

}  // namespace tarvolisk::stream
