// LZSSE2 decoding: the entry points, the processor check and the portable decoder.
//
// Stream: 3 raw bytes; control blocks of 32 nibbles, each followed by the data
// its nibbles consume; 16 raw bytes. A nibble after a 15 is a continuation (v
// more bytes of the current match); otherwise 0 = one literal, 1 = two literals,
// 2..15 = a match of v + 1 bytes whose 16-bit word is XORed into the offset.
// Literal bytes are stored XORed with the byte at the current offset.
//
// Every step works like the vector decoder's: read the 2 bytes at the stream
// position, update the offset, copy the 16 bytes at the offset, XOR in the
// literal bytes, store 16 bytes at the output position and advance by the
// nibble's counts. Later steps overwrite the excess. The portable decoder does
// exactly that, one nibble at a time, so both give the same result on any
// stream, well-formed or not.
#include <cstdint>
#include <cstring>

#include "lzsse2/lzsse2.h"
#include "lzsse2/lzsse2_internal.h"

namespace tarvolisk {

bool lzsse2_cpu_supported() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.1");
#else
  return false;
#endif
}

const char* lzsse2_status_text(Lzsse2Status status) {
  switch (status) {
    case Lzsse2Status::ok:
      return "ok";
    case Lzsse2Status::bad_lengths:
      return "stream or output too short for a compressed stream";
    case Lzsse2Status::bad_offset:
      return "match offset outside the output";
    case Lzsse2Status::bad_structure:
      return "controls do not end at the stream's tail";
  }
  return "unknown";
}

namespace lzsse2_detail {

Lzsse2DecodeResult decode_portable(const uint8_t* in, size_t C, uint8_t* out, size_t n) {
  if (C == n) {
    if (n != 0) std::memcpy(out, in, n);
    return {Lzsse2Status::ok, n};
  }
  if (n < 20 || C < 36) return {Lzsse2Status::bad_lengths, 0};
  const size_t in_end = C - 16, out_end = n - 16;
  std::memcpy(out, in, 3);
  size_t ip = 3, op = 3, offset = 3;
  bool carry = false;
  while (op < out_end && ip < in_end) {
    if (in_end - ip < 16) return {Lzsse2Status::bad_structure, op};
    const uint8_t* control = in + ip;
    ip += 16;
    for (unsigned k = 0; k < 32; ++k) {
      const unsigned v = (control[k / 2] >> (4 * (k & 1))) & 15;
      const unsigned word = unsigned(in[ip]) | unsigned(in[ip + 1]) << 8;  // ip <= in_end
      if (!carry && v >= 2) offset ^= word;
      if (offset == 0 || offset > op) return {Lzsse2Status::bad_offset, op};
      uint8_t step[16];
      std::memcpy(step, out + op - offset, 16);  // op < out_end: 16 bytes fit
      if (!carry && v < 2) {
        step[0] ^= uint8_t(word);
        step[1] ^= uint8_t(word >> 8);
      }
      std::memcpy(out + op, step, 16);
      op += carry ? v : v + 1;
      ip += carry ? 0 : (v == 0 ? 1 : 2);
      carry = v == 15;
      if (op >= out_end || ip > in_end) goto done;
    }
  }
done:
  if (op != out_end || ip != in_end) return {Lzsse2Status::bad_structure, op < n ? op : n - 1};
  std::memcpy(out + out_end, in + in_end, 16);
  return {Lzsse2Status::ok, n};
}

}  // namespace lzsse2_detail

Lzsse2DecodeResult lzsse2_decompress_checked(const void* input, size_t inputLength, void* output,
                                             size_t outputLength) {
  static const bool vector_decoder = lzsse2_cpu_supported();
  const auto* in = static_cast<const uint8_t*>(input);
  auto* out = static_cast<uint8_t*>(output);
  return vector_decoder ? lzsse2_detail::decode_sse41(in, inputLength, out, outputLength)
                        : lzsse2_detail::decode_portable(in, inputLength, out, outputLength);
}

}  // namespace tarvolisk

size_t LZSSE2_Decompress(const void* input, size_t inputLength, void* output, size_t outputLength) {
  return tarvolisk::lzsse2_decompress_checked(input, inputLength, output, outputLength).produced;
}
