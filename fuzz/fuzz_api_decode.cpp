// Arbitrary bytes through the public decoding calls (include/tarvolisk.h), with
// buffers of exactly the sizes the caller gives: tarvolisk_decode must read
// only the stream and write only the capacity, whatever both are;
// tarvolisk_decode_padded only the declared slack around them. Both must agree
// with tarvolisk_decoded_size on every refusal (code and offset) and give the
// model's bytes when they decode. (The contents of a refused output are
// unspecified; the exact blocks catch any write outside it.)
//
// The first byte chooses the capacity: the decoded size exactly, one less,
// with the fast path's slack, with one byte less than that, or the next two
// bytes as a number; the rest is the stream.
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "stream/stream_builder.h"
#include "tarvolisk.h"

using Bytes = tarvolisk::stream::testing::Bytes;
using namespace tarvolisk;

namespace {

constexpr uint8_t kFill = 0x5A;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t mode = data[0] % 5;
  const uint8_t* body = data + 3;
  const size_t length = size - 3;

  size_t decoded = 0, offset = 0;
  const tarvolisk_result walk = tarvolisk_decoded_size(length ? body : nullptr, length, &decoded, &offset);
  size_t capacity = decoded;
  switch (mode) {
    case 0: break;
    case 1: capacity = decoded ? decoded - 1 : 0; break;
    case 2: capacity = decoded + TARVOLISK_OUTPUT_SLACK; break;
    case 3: capacity = decoded + TARVOLISK_OUTPUT_SLACK - 1; break;
    default: capacity = size_t{data[1]} | size_t{data[2]} << 8; break;
  }
  if (walk == TARVOLISK_OK && decoded > (size_t{1} << 24)) return 0;
  Bytes expected;
  if (walk == TARVOLISK_OK) expected = tarvolisk::stream::testing::model_decode(Bytes(body, body + length));

  {  // Any buffers: the stream alone, the capacity alone.
    fuzzing::ExactBlock in(body, length, 0, 0, 0);
    fuzzing::ExactBlock out(nullptr, 0, 0, capacity, kFill);
    size_t got = 0, at = 0;
    const tarvolisk_result r =
        tarvolisk_decode(length ? in.data() : nullptr, length, capacity ? out.data() : nullptr, capacity, &got, &at);
    if (walk != TARVOLISK_OK) {
      fuzzing::require(r == walk && at == offset, "tarvolisk_decode refuses as tarvolisk_decoded_size does");
    } else if (decoded > capacity) {
      fuzzing::require(r == TARVOLISK_OUTPUT_TOO_LARGE, "an output larger than the capacity is refused");
    } else {
      fuzzing::require(r == TARVOLISK_OK && got == decoded, "tarvolisk_decode gives the decoded size");
      fuzzing::require(decoded == 0 || std::memcmp(out.data(), expected.data(), decoded) == 0,
                       "tarvolisk_decode gives the model's bytes");
    }
  }
  {  // The padded path: exactly the declared slack around the stream.
    fuzzing::ExactBlock in(body, length, TARVOLISK_STREAM_FRONT_SLACK, TARVOLISK_STREAM_TAIL_SLACK, 0x83);
    fuzzing::ExactBlock out(nullptr, 0, 0, capacity, kFill);
    size_t got = 0, at = 0;
    const tarvolisk_result r = tarvolisk_decode_padded(in.data(), length, out.data(), capacity, &got, &at);
    if (walk != TARVOLISK_OK) {
      fuzzing::require(r == walk && at == offset, "tarvolisk_decode_padded refuses as tarvolisk_decoded_size does");
    } else if (length != 0 && decoded + TARVOLISK_OUTPUT_SLACK > capacity) {  // (an empty stream writes nothing)
      fuzzing::require(r == TARVOLISK_OUTPUT_TOO_LARGE, "an output without its slack is refused");
    } else {
      fuzzing::require(r == TARVOLISK_OK && got == decoded, "tarvolisk_decode_padded gives the decoded size");
      fuzzing::require(decoded == 0 || std::memcmp(out.data(), expected.data(), decoded) == 0,
                       "tarvolisk_decode_padded gives the model's bytes");
    }
  }
  return 0;
}
