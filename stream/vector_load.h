// The decoders' 16-byte loads. Included by each decoder source inside its own
// unnamed namespace, so every instruction level keeps its own copy.
#pragma once

#include <emmintrin.h>
#include <cstdint>
#include <pmmintrin.h>

#include "stream/sanitizer.h"

namespace tarvolisk::stream {
namespace {

// A 16-byte load of the LDDQU form. AddressSanitizer does not see LDDQU, so its
// builds use the plain unaligned load, which it checks.
inline __m128i load16(const uint8_t* p) {
#if TARVOLISK_ASAN
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
#else
  return _mm_lddqu_si128(reinterpret_cast<const __m128i*>(p));
#endif
}

}  // namespace
}  // namespace tarvolisk::stream
