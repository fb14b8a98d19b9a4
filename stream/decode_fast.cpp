// The fast decoder: same streams, same output and return value as decode().
// How it differs and what each difference is worth: see decode_fast() in decode.h.
#include "stream/decode_fast_loop.h"

namespace tarvolisk::stream {

// Compiled with BMI1 in its own file.
uint64_t decode_fast_bmi(uint8_t* output, const uint8_t* stream, uint64_t length);

namespace {

using DecodeFn = uint64_t (*)(uint8_t*, const uint8_t*, uint64_t);

DecodeFn pick_decoder() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("bmi") ? decode_fast_bmi : decode_fast_portable;
}

}  // namespace

uint64_t decode_fast_portable(uint8_t* output, const uint8_t* stream, uint64_t length) {
  return decode_loop<false>(output, stream, length);
}

uint64_t decode_fast(uint8_t* output, const uint8_t* stream, uint64_t length) {
  static const DecodeFn chosen = pick_decoder();
  return chosen(output, stream, length);
}

}  // namespace tarvolisk::stream
