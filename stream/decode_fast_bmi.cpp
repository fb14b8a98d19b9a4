// The fast decoder's loop with BMI1 bit-field extraction (BEXTR); decode_fast()
// calls it where the processor has BMI1.
#include "stream/decode_fast_loop.h"

namespace tarvolisk::stream {

uint64_t decode_fast_bmi(uint8_t* output, const uint8_t* stream, uint64_t length) {
  return decode_loop<true, false>(output, stream, length, 0).decoded_size;
}

StreamCheck decode_checked_bmi(uint8_t* output, const uint8_t* stream, uint64_t length, uint64_t max_output) {
  return decode_loop<true, true>(output, stream, length, max_output);
}

}  // namespace tarvolisk::stream
