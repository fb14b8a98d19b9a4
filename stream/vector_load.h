// The decoders' 16-byte loads. Included by each decoder source inside its own
// unnamed namespace, so every instruction level keeps its own copy.
#pragma once

#include <emmintrin.h>
#include <cstdint>
#include <pmmintrin.h>

namespace tarvolisk::stream {
namespace {

// A 16-byte load of the LDDQU form. AddressSanitizer does not see LDDQU, so its
// builds use the plain unaligned load, which it checks.
inline __m128i load16(const uint8_t* p) {
#ifdef __SANITIZE_ADDRESS__
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
#else
  return _mm_lddqu_si128(reinterpret_cast<const __m128i*>(p));
#endif
}

}  // namespace
}  // namespace tarvolisk::stream
