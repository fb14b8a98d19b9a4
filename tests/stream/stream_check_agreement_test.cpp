// check_stream() against the reference check, field by field: valid streams of
// the generator, the same streams damaged (bytes changed, cut at every length,
// 0x83 bytes put in), random bytes, and output limits around the decoded size.
// Every stream sits in a heap block of its exact size, so AddressSanitizer
// builds catch a read past either end.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "stream/decode.h"
#include "stream/reference.h"
#include "stream/token_format.h"
#include "stream_builder.h"

namespace tarvolisk::stream::testing {
namespace {

// Both checks on one stream and limit; false (with a message) where they differ.
::testing::AssertionResult agree(const Bytes& stream, uint64_t max_output = UINT64_MAX) {
  const PaddedStream exact(stream, 0, 0, 0);
  const StreamCheck want = reference_check_stream(exact.data(), exact.size(), max_output);
  // check_stream() itself and each of its loops (with and without BMI1, where the processor has it).
  StreamCheck got[3] = {check_stream(exact.data(), exact.size(), max_output),
                        check_stream_at(FastLevel::sse3, exact.data(), exact.size(), max_output), {}};
  const int n = fast_level() == FastLevel::sse3 ? 2 : 3;
  if (n == 3) got[2] = check_stream_at(FastLevel::sse3_bmi, exact.data(), exact.size(), max_output);
  for (int i = 0; i < n; ++i) {
    const StreamCheck& g = got[i];
    if (g.error == want.error && g.decoded_size == want.decoded_size && g.offset == want.offset) continue;
    return ::testing::AssertionFailure() << "stream of " << stream.size() << " bytes, limit " << max_output
                                         << ": reference " << stream_error_text(want.error) << " size "
                                         << want.decoded_size << " offset " << want.offset << "; loop " << i
                                         << " " << stream_error_text(g.error) << " size " << g.decoded_size
                                         << " offset " << g.offset;
  }
  return ::testing::AssertionSuccess();
}

TEST(StreamCheckAgreement, ValidStreamsAndLimitsAroundTheirSize) {
  for (uint64_t seed = 1; seed <= 80; ++seed) {
    const GeneratedStream g = generate_stream(seed, seed % 10 == 0 ? 60000 : 200 + 97 * seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    const PaddedStream exact(g.stream, 0, 0, 0);
    const StreamCheck c = check_stream(exact.data(), exact.size());
    ASSERT_EQ(c.error, StreamError::none) << stream_error_text(c.error) << " at " << c.offset;
    ASSERT_EQ(c.decoded_size, g.decoded_size);
    ASSERT_TRUE(agree(g.stream));
    // Limits near the size: the token that crosses a limit is the one reported.
    for (uint64_t below = 0; below <= 70 && below <= g.decoded_size; ++below)
      ASSERT_TRUE(agree(g.stream, g.decoded_size - below));
    ASSERT_TRUE(agree(g.stream, g.decoded_size + 1));
    ASSERT_TRUE(agree(g.stream, 0));
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(agree(g.stream, rng() % (g.decoded_size + 1)));
  }
}

TEST(StreamCheckAgreement, DamagedStreams) {
  std::mt19937_64 rng(77);
  for (uint64_t seed = 100; seed < 200; ++seed) {
    const GeneratedStream g = generate_stream(seed, 100 + 53 * (seed - 100));
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (int trial = 0; trial < 300; ++trial) {
      const Bytes s = damage(g.stream, static_cast<Damage>(trial % 3), rng);
      ASSERT_TRUE(agree(s));
      ASSERT_TRUE(agree(s, rng() % (g.decoded_size + 64)));
    }
  }
}

TEST(StreamCheckAgreement, StreamsCutAtEveryLength) {
  for (uint64_t seed = 200; seed < 240; ++seed) {
    const GeneratedStream g = generate_stream(seed, 150);
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (size_t n = 0; n <= g.stream.size(); ++n) {
      const Bytes cut(g.stream.begin(), g.stream.begin() + static_cast<std::ptrdiff_t>(n));
      ASSERT_TRUE(agree(cut));
      ASSERT_TRUE(agree(cut, g.decoded_size / 2));
    }
  }
}

TEST(StreamCheckAgreement, RandomBytes) {
  std::mt19937_64 rng(5);
  const GeneratedStream valid = generate_stream(9, 3000);
  for (int trial = 0; trial < 4000; ++trial) {
    Bytes s(rng() % 80);
    for (auto& b : s) b = damage_byte(rng);
    ASSERT_TRUE(agree(s));
    // After a valid beginning, so that the random part is walked with output behind it.
    Bytes tail = Bytes(valid.stream.begin(), valid.stream.begin() + static_cast<std::ptrdiff_t>(rng() % valid.stream.size()));
    append(tail, s);
    ASSERT_TRUE(agree(tail));
    ASSERT_TRUE(agree(tail, rng() % 4000));
  }
}

}  // namespace
}  // namespace tarvolisk::stream::testing
