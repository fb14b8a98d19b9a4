// The fast decoder's loop with BMI1 and AVX: one 32-byte move per copy;
// decode_fast() calls it where the processor and the system have both.
#include "stream/decode_fast_loop.h"

namespace tarvolisk::stream {

uint64_t decode_fast_avx(uint8_t* output, const uint8_t* stream, uint64_t length) {
  return decode_loop<true>(output, stream, length);
}

}  // namespace tarvolisk::stream
