// The decoder's loops with BMI1 and AVX: one 32-byte move per copy, where the
// processor and the system have both.
#include "stream/decode_fast_loop.h"

namespace tarvolisk::stream {

uint64_t decode_trusted_avx(uint8_t* output, const uint8_t* stream, uint64_t length) {
  return trusted_loop<true>(output, stream, length);
}

StreamCheck decode_checked_avx(uint8_t* output, const uint8_t* stream, uint64_t length, uint64_t max_output) {
  return checked_loop<true>(output, stream, length, max_output);
}

}  // namespace tarvolisk::stream
