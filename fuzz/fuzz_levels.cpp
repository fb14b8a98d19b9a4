// Arbitrary small inputs through the parses of every level but the greedy
// one (fuzz_round_trip covers it): the stream must stay within the bound, be
// accepted by the stream check with the input's size, and decode to the
// input through the reference decoder, the trusted loop at every instruction
// level and the checked loop (into an exact buffer).
//
// The first byte chooses the level (its value modulo 8, levels 1 to 4 and 6
// to 9), the second the decode weight (its value / 8; 255 at levels 6 to 9:
// the fastest-decoding search under the level-1 stream, whose size it may
// not pass); the rest is the input.
#include <cstdint>
#include <cstring>
#include <vector>

#include "encoder/encoder.h"
#include "encoder/levels.h"
#include "fuzz_support.h"
#include "stream/decode.h"
#include "stream/reference.h"
#include "stream/token_format.h"

using namespace tarvolisk;
using fuzzing::ExactBlock;
using fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 2 + 8192) return 0;
  static const int kLevels[8] = {1, 2, 3, 4, 6, 7, 8, 9};
  const int level = kLevels[data[0] % 8];
  const double weight = data[1] / 8.0;
  const uint8_t* input = data + 2;
  const uint64_t n = size - 2;

  // Blocks to write into are copies of zeros.
  static const std::vector<uint8_t> zeros(encode_bound(8192) + stream::kBufferMargin);
  // The destination holds exactly the bound: writing past it is caught.
  ExactBlock out(zeros.data(), encode_bound(n), 0, 0, 0);
  parse::ParseResult r;
  if (level > parse::kGreedyLevel && data[1] == 255) {
    std::vector<uint8_t> given(encode_bound(n) + 1);
    const parse::ParseResult g = parse::encode_at_level(input, n, given.data(), 1, -1);
    require(g.ok, "the level-1 parse failed");
    r = parse::encode_within(input, n, out.data(), level, given.data(), g.size);
    require(r.size <= g.size, "the search's stream is longer than the one it was given");
  } else {
    r = parse::encode_at_level(input, n, out.data(), level, weight);
  }
  require(r.ok, "the parse failed");
  require(r.size <= encode_bound(n), "the stream exceeds the bound");

  const stream::StreamCheck checked = stream::check_stream(out.data(), r.size);
  require(checked.error == stream::StreamError::none, "the stream check refuses the stream");
  require(checked.decoded_size == n, "the stream check gives another size");

  ExactBlock padded(out.data(), r.size, stream::kFrontPad, stream::kBufferMargin, 0);
  ExactBlock decoded(zeros.data(), n + stream::kBufferMargin, 0, 0, 0);
  require(stream::decode_reference(decoded.data(), padded.data(), r.size) == n, "decode_reference gives another size");
  require(n == 0 || std::memcmp(decoded.data(), input, n) == 0, "decode_reference gives other bytes");
  for (int level_index = 0; level_index <= static_cast<int>(stream::fast_level()); ++level_index) {
    const auto fast = static_cast<stream::FastLevel>(level_index);
    require(stream::decode_trusted_at(fast, decoded.data(), padded.data(), r.size) == n, "decode_trusted: size");
    require(n == 0 || std::memcmp(decoded.data(), input, n) == 0, "decode_trusted: bytes");
    ExactBlock exact(zeros.data(), n, 0, 0, 0);
    const stream::StreamCheck c = stream::decode_checked_at(fast, exact.data(), n, out.data(), r.size);
    require(c.error == stream::StreamError::none && c.decoded_size == n, "decode_checked refuses the stream");
    require(n == 0 || std::memcmp(exact.data(), input, n) == 0, "decode_checked: bytes");
  }
  return 0;
}
