// Internals of the LZSSE2 codec shared by its sources (and its tests).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lzsse2/lzsse2.h"

namespace tarvolisk::lzsse2_detail {

// Largest input taken with 32-bit positions; from here on the state uses 64-bit ones.
inline constexpr size_t kNarrowLimit = size_t(1) << 31;

// A state whose tables use 64-bit positions whatever the size (the layout taken
// automatically from 2 GiB on); gives the same streams as the 32-bit layout.
LZSSE2_OptimalParseState* make_wide_state(size_t bufferSize);

// The compressor skips work whose outcome is known (prefix lengths bounded from
// the previous position, arrivals that cannot improve, walks down through an
// earlier run taken in one step); off, it does every step
// in full. The streams are the same either way.
void set_shortcuts(LZSSE2_OptimalParseState* state, bool on);

// Portable decoder: the same steps as the SSE4.1 decoder, one nibble at a time
// with every check, byte for byte the same results (output, status, position).
Lzsse2DecodeResult decode_portable(const uint8_t* in, size_t inLength, uint8_t* out, size_t outLength);

// The SSE4.1 decoder; call only when lzsse2_cpu_supported().
Lzsse2DecodeResult decode_sse41(const uint8_t* in, size_t inLength, uint8_t* out, size_t outLength);

}  // namespace tarvolisk::lzsse2_detail

namespace tarvolisk::lzsse2_reference {

// The compressor in its first, plain form (own state, made and freed per call),
// for the tests and the bench to check the tuned one against: the same return
// values as LZSSE2_CompressOptimalParse with a state of exactly inputLength bytes.
// wide: 64-bit positions; shortcuts: the exact shortcuts against quadratic work.
size_t reference_compress(const void* input, size_t inputLength, void* output, size_t outputLength, unsigned level,
                          bool wide = false, bool shortcuts = true);

}  // namespace tarvolisk::lzsse2_reference
