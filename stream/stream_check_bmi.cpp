// The stream check's loop with BMI1 bit-field extraction (BEXTR); check_stream()
// calls it where the processor has BMI1.
#include "stream/stream_check_loop.h"

namespace tarvolisk::stream {

StreamCheck check_stream_bmi(const uint8_t* stream, uint64_t length, uint64_t max_output) {
  return check_loop<true>(stream, length, max_output);
}

}  // namespace tarvolisk::stream
