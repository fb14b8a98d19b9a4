// A planted over-read: the decoders' 16-byte load (stream/vector_load.h) from
// an 8-byte heap block. Built only in the fuzz build; scripts/fuzz-short.sh
// runs it and requires AddressSanitizer to report it, so that the switch that
// gives the sanitizer loads it can see cannot silently stop working.
#include <cstdio>
#include <cstring>
#include <memory>

#include "stream/vector_load.h"

int main() {
  static_assert(TARVOLISK_ASAN, "the fuzz build runs under AddressSanitizer");
  const std::unique_ptr<uint8_t[]> block(new uint8_t[8]());
  const __m128i v = tarvolisk::stream::load16(block.get());
  uint8_t bytes[16];
  std::memcpy(bytes, &v, sizeof bytes);
  std::printf("no over-read was reported (%d)\n", bytes[0]);
  return 0;
}
