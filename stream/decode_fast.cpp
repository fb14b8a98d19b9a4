// The fast decoder: same streams, same output and return value as decode().
// How it differs and what each difference is worth: see decode_fast() in decode.h.
#include "stream/decode_fast_loop.h"

namespace tarvolisk::stream {

// Compiled in their own files with BMI1, and with BMI1 and AVX.
uint64_t decode_fast_bmi(uint8_t* output, const uint8_t* stream, uint64_t length);
uint64_t decode_fast_avx(uint8_t* output, const uint8_t* stream, uint64_t length);
// The checked variants take no capacity: their callers fold it into max_output first, so that one
// number bounds both the decoded size and the writes.
StreamCheck decode_checked_bmi(uint8_t* output, const uint8_t* stream, uint64_t length, uint64_t max_output);
StreamCheck decode_checked_avx(uint8_t* output, const uint8_t* stream, uint64_t length, uint64_t max_output);

namespace {

// The trusted mode does not read max_output, so the 0 passed here sets no limit.
uint64_t decode_fast_sse3(uint8_t* output, const uint8_t* stream, uint64_t length) {
  return decode_loop<false, false>(output, stream, length, 0).decoded_size;
}

StreamCheck decode_checked_sse3(uint8_t* output, const uint8_t* stream, uint64_t length, uint64_t max_output) {
  return decode_loop<false, true>(output, stream, length, max_output);
}

// AVX counts only together with BMI1, because the AVX build also uses BEXTR: a processor with AVX
// but no BMI1 gets sse3.
FastLevel best_level() {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("bmi")) return FastLevel::sse3;
  // The AVX check includes the operating system's saving of the 256-bit registers.
  return __builtin_cpu_supports("avx") ? FastLevel::avx_bmi : FastLevel::sse3_bmi;
}

}  // namespace

// The processor is asked once, on the first call; the static's initialization is thread-safe and
// later calls return the stored level.
FastLevel fast_level() {
  static const FastLevel level = best_level();
  return level;
}

// The level is not compared with fast_level(): a higher one than the processor has would run
// instructions it lacks.
uint64_t decode_fast_at(FastLevel level, uint8_t* output, const uint8_t* stream, uint64_t length) {
  switch (level) {
    case FastLevel::avx_bmi: return decode_fast_avx(output, stream, length);
    case FastLevel::sse3_bmi: return decode_fast_bmi(output, stream, length);
    case FastLevel::sse3: break;
  }
  return decode_fast_sse3(output, stream, length);
}

uint64_t decode_fast(uint8_t* output, const uint8_t* stream, uint64_t length) {
  using DecodeFn = uint64_t (*)(uint8_t*, const uint8_t*, uint64_t);
  // Chosen on the first call and kept, so later calls cost one indirect call instead of a switch
  // on the level.
  static const DecodeFn chosen = fast_level() == FastLevel::avx_bmi    ? decode_fast_avx
                                 : fast_level() == FastLevel::sse3_bmi ? decode_fast_bmi
                                                                       : decode_fast_sse3;
  return chosen(output, stream, length);
}

}  // namespace tarvolisk::stream

namespace tarvolisk::stream {

StreamCheck decode_checked_at(FastLevel level, uint8_t* output, uint64_t capacity, const uint8_t* stream,
                              uint64_t length, uint64_t max_output) {
  // The smaller bound serves as both size limit and buffer end. With capacity 100, the default
  // max_output gives 100 and a max_output of 40 gives 40, so a stream decoding to 41 bytes is
  // refused although it would fit.
  const uint64_t limit = max_output < capacity ? max_output : capacity;
  switch (level) {
    case FastLevel::avx_bmi: return decode_checked_avx(output, stream, length, limit);
    case FastLevel::sse3_bmi: return decode_checked_bmi(output, stream, length, limit);
    case FastLevel::sse3: break;
  }
  return decode_checked_sse3(output, stream, length, limit);
}

StreamCheck decode_checked(uint8_t* output, uint64_t capacity, const uint8_t* stream, uint64_t length,
                           uint64_t max_output) {
  using CheckedFn = StreamCheck (*)(uint8_t*, const uint8_t*, uint64_t, uint64_t);
  // The same one-time choice as in decode_fast(), among the loops compiled with their checks.
  static const CheckedFn chosen = fast_level() == FastLevel::avx_bmi    ? decode_checked_avx
                                  : fast_level() == FastLevel::sse3_bmi ? decode_checked_bmi
                                                                        : decode_checked_sse3;
  return chosen(output, stream, length, max_output < capacity ? max_output : capacity);
}

}  // namespace tarvolisk::stream
