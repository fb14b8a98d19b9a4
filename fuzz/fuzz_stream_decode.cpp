// Arbitrary bytes as a compressed stream: the stream check decides, and every
// stream it accepts must decode inside exactly the slack each decoder declares
// after its buffers (decode_reference, and decode_trusted at every instruction level this
// processor has), with no byte at all before the stream (an accepted stream's
// wide-offset words never reach before it), to exactly the checked size, and to
// the bytes of the byte-by-byte model. A limit below the decoded size must be
// refused. The checked loop, decode_checked at every level, must give exactly
// what the check gives (error, offset, size) for any bytes and for limits
// around the size, reading only the stream and writing only the capacity, and
// the model's bytes when it accepts.
#include <cstdint>

#include "fuzz_support.h"
#include "stream/decode.h"
#include "stream/reference.h"
#include "stream/token_format.h"
#include "stream/stream_builder.h"

using namespace tarvolisk;
using namespace tarvolisk::stream;

namespace {

// Accepted streams whose output would be larger are skipped to keep runs fast.
constexpr uint64_t kLargestOutput = uint64_t{1} << 24;
// Output room for the checked loop on refused streams.
constexpr uint64_t kStreamCheckedRoom = uint64_t{1} << 16;

using Decoder = uint64_t (*)(uint8_t*, const uint8_t*, uint64_t);

// The level the next decode_trusted_at call runs at.
FastLevel current_level = FastLevel::sse3;

struct Slack {
  uint64_t tail, output;
};

void decode_exactly(Decoder decoder, const char* name, Slack slack, const uint8_t* data, size_t size,
                    uint64_t decoded_size, const testing::Bytes& expected) {
  // The slack after the stream holds marker bytes, the worst case for the marker test.
  fuzzing::ExactBlock in(data, size, 0, slack.tail, kRepeatMarker);
  fuzzing::ExactBlock out(nullptr, 0, 0, decoded_size + slack.output, 0xA5);
  const uint64_t returned = decoder(out.data(), in.data(), size);
  if (returned != decoded_size) {
    std::fprintf(stderr, "%s returned %llu, the check gave %llu\n", name, static_cast<unsigned long long>(returned),
                 static_cast<unsigned long long>(decoded_size));
    fuzzing::fail("decoded size differs from the checked size");
  }
  if (decoded_size != 0 && std::memcmp(out.data(), expected.data(), decoded_size) != 0) {
    std::fprintf(stderr, "%s\n", name);
    fuzzing::fail("decoded bytes differ from the model");
  }
}

// decode_checked at every level into exactly `capacity` bytes, against the
// check with the same limit, and against the model where it accepts.
void checked_agrees(const uint8_t* data, size_t size, uint64_t capacity, const testing::Bytes* expected) {
  const StreamCheck want = check_stream(data, size, capacity);
  fuzzing::ExactBlock in(data, size, 0, 0, 0);
  for (int level = 0; level <= static_cast<int>(fast_level()); ++level) {
    fuzzing::ExactBlock out(nullptr, 0, 0, capacity, 0xA5);
    const StreamCheck got = decode_checked_at(static_cast<FastLevel>(level), out.data(), capacity, in.data(), size);
    fuzzing::require(got.error == want.error && got.offset == want.offset && got.decoded_size == want.decoded_size,
                     "decode_checked refuses and sizes as the check does");
    if (want.error == StreamError::none && expected != nullptr && want.decoded_size != 0)
      fuzzing::require(std::memcmp(out.data(), expected->data(), want.decoded_size) == 0,
                       "decode_checked gives the model's bytes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const StreamCheck check = check_stream(data, size);
  if (check.error != StreamError::none) {
    fuzzing::require(check.offset < size, "a rejected stream points at a byte inside it");
    // The checked loop on a refused stream, with room for what it could give.
    checked_agrees(data, size, kStreamCheckedRoom, nullptr);
    return 0;
  }
  if (check.decoded_size > kLargestOutput) return 0;
  if (check.decoded_size != 0) {
    const StreamCheck limited = check_stream(data, size, check.decoded_size - 1);
    fuzzing::require(limited.error == StreamError::output_too_large, "a limit below the decoded size is refused");
    const StreamCheck exact = check_stream(data, size, check.decoded_size);
    fuzzing::require(exact.error == StreamError::none && exact.decoded_size == check.decoded_size,
                     "a limit equal to the decoded size is accepted");
  }

  const testing::Bytes expected = testing::model_decode(testing::Bytes(data, data + size));
  fuzzing::require(expected.size() == check.decoded_size, "the model gives the checked size");
  decode_exactly(decode_reference, "decode_reference", {kStreamTailSlack, kOutputSlack}, data, size,
                 check.decoded_size, expected);
  const Slack fast{kFastStreamTailSlack, kFastOutputSlack};
  decode_exactly(decode_trusted, "decode_trusted", fast, data, size, check.decoded_size, expected);
  static const char* const kLevelNames[] = {"decode_trusted sse3", "decode_trusted sse3_bmi", "decode_trusted avx_bmi"};
  for (int level = 0; level <= static_cast<int>(fast_level()); ++level) {
    const auto at_level = [](uint8_t* output, const uint8_t* stream, uint64_t length) -> uint64_t {
      return decode_trusted_at(current_level, output, stream, length);
    };
    current_level = static_cast<FastLevel>(level);
    decode_exactly(at_level, kLevelNames[level], fast, data, size, check.decoded_size, expected);
  }
  checked_agrees(data, size, check.decoded_size, &expected);
  if (check.decoded_size != 0) checked_agrees(data, size, check.decoded_size - 1, &expected);
  checked_agrees(data, size, check.decoded_size / 2, &expected);
  return 0;
}
