// The entry points of an earlier revision's decoder in one shape for the cost
// bench (bench/stream/before_loop.h). Compiled inside that revision's library,
// with its stream/ headers and its namespace renamed (bench/stream/CMakeLists.txt).
#include "stream/decode.h"

namespace tarvolisk::stream {

uint64_t bench_trusted_at(int level, uint8_t* output, const uint8_t* stream, uint64_t length) {
  return TARVOLISK_BEFORE_TRUSTED(static_cast<FastLevel>(level), output, stream, length);
}

uint64_t bench_checked_at(int level, uint8_t* output, uint64_t capacity, const uint8_t* stream, uint64_t length) {
  const StreamCheck c = decode_checked_at(static_cast<FastLevel>(level), output, capacity, stream, length);
  return c.error == StreamError::none ? c.decoded_size : 0;
}

}  // namespace tarvolisk::stream
