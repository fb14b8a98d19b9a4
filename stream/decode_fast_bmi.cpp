// The decoder's loops with BMI1 bit-field extraction (BEXTR), where the
// processor has BMI1.
#include "stream/decode_fast_loop.h"

namespace tarvolisk::stream {

uint64_t decode_trusted_bmi(uint8_t* output, const uint8_t* stream, uint64_t length) {
  return trusted_loop<true>(output, stream, length);
}

StreamCheck decode_checked_bmi(uint8_t* output, const uint8_t* stream, uint64_t length, uint64_t max_output) {
  return checked_loop<true>(output, stream, length, max_output);
}

}  // namespace tarvolisk::stream
