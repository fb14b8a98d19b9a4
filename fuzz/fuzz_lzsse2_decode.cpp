// Arbitrary bytes as an LZSSE2 stream with an arbitrary output length: the
// decoder must stay inside exactly those two buffers, report success only by
// returning the output length, and its two forms (SSE4.1 and portable) must give
// the same status, position and, on success, the same bytes.
//
// The first three bytes choose the output length: 0x80 in the first byte takes
// the stream's own length (the stored form), else the low 18 bits of the three
// bytes.
#include <cstdint>

#include "fuzz_support.h"
#include "lzsse2/lzsse2.h"
#include "lzsse2/lzsse2_internal.h"

using namespace tarvolisk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t* stream = data + 3;
  const size_t length = size - 3;
  size_t capacity = length;
  if ((data[0] & 0x80) == 0) capacity = (size_t{data[0]} & 3) << 16 | (size_t{data[1]} << 8) | data[2];

  fuzzing::ExactBlock in(stream, length, 0, 0, 0);
  fuzzing::ExactBlock out(nullptr, 0, 0, capacity, 0xA5);
  // The two forms get output buffers of the same contents: a hostile stream may
  // copy bytes it has not produced yet (a match of more than D < 16 bytes), which
  // neither form looks for; such output shows what the buffer held.
  fuzzing::ExactBlock out2(nullptr, 0, 0, capacity, 0x5A);

  const size_t returned = LZSSE2_Decompress(in.data(), length, out.data(), capacity);
  fuzzing::require(returned <= capacity, "the decoder returns at most the output length");
  const Lzsse2DecodeResult portable = lzsse2_detail::decode_portable(in.data(), length, out2.data(), capacity);
  // (An output length of 0 leaves no smaller value to report a failure with.)
  if (capacity != 0)
    fuzzing::require((portable.status == Lzsse2Status::ok) == (portable.produced == capacity),
                     "success is reported exactly by returning the output length");
  if (lzsse2_cpu_supported()) {
    fuzzing::ExactBlock out3(nullptr, 0, 0, capacity, 0x5A);
    const Lzsse2DecodeResult vector = lzsse2_detail::decode_sse41(in.data(), length, out3.data(), capacity);
    fuzzing::require(vector.status == portable.status, "both decoders give the same status");
    fuzzing::require(vector.produced == portable.produced, "both decoders stop at the same position");
    fuzzing::require(returned == vector.produced, "LZSSE2_Decompress gives the decoder's position");
    if (vector.status == Lzsse2Status::ok)
      fuzzing::require(capacity == 0 || std::memcmp(out3.data(), out2.data(), capacity) == 0,
                       "both decoders give the same bytes");
  }
  if (capacity == length) {
    fuzzing::require(portable.status == Lzsse2Status::ok, "a stream as long as its output is stored");
    fuzzing::require(length == 0 || std::memcmp(out2.data(), in.data(), length) == 0, "a stored stream is copied");
  }
  return 0;
}
