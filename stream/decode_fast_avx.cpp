// The decoder's loops with BMI1 and AVX: one 32-byte move per copy, where the
// processor and the system have both.
#include <immintrin.h>

#include "stream/decode_fast_loop.h"

namespace tarvolisk::stream {

// The 32-byte copies are written in assembly, which the compiler does not see
// dirty the upper halves of the vector registers: each entry clears them on
// its way out, as compiled AVX code does, so that the caller's SSE code pays
// no transition.
uint64_t decode_trusted_avx(uint8_t* output, const uint8_t* stream, uint64_t length) {
  const uint64_t written = trusted_loop<true>(output, stream, length);
  _mm256_zeroupper();
  return written;
}

StreamCheck decode_checked_avx(uint8_t* output, const uint8_t* stream, uint64_t length, uint64_t max_output) {
  const StreamCheck check = checked_loop<true>(output, stream, length, max_output);
  _mm256_zeroupper();
  return check;
}

}  // namespace tarvolisk::stream
