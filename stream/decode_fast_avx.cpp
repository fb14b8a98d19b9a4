// The fast decoder's loop with BMI1 and AVX: one 32-byte move per copy;
// decode_fast() calls it where the processor and the system have both.
#include "stream/decode_fast_loop.h"

namespace tarvolisk::stream {

uint64_t decode_fast_avx(uint8_t* output, const uint8_t* stream, uint64_t length) {
  return decode_loop<true, false>(output, stream, length, 0).decoded_size;
}

StreamCheck decode_checked_avx(uint8_t* output, const uint8_t* stream, uint64_t length, uint64_t max_output) {
  return decode_loop<true, true>(output, stream, length, max_output);
}

}  // namespace tarvolisk::stream
