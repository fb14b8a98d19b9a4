// tarvolisk_compress_level through the shared library: level 5 is
// tarvolisk_compress, every level decodes through tarvolisk_decode, the
// arguments are checked, and a level's stream is the same on any thread.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "tarvolisk.h"

namespace tarvolisk::testing {
namespace {

// The buffer is sized at the bound, so the destination has room for whatever the level produces,
// and is then cut to the written size. A failed call is recorded with EXPECT because ASSERT cannot
// be used in a function that returns a value, so the caller goes on with whatever size was set.
Bytes compress_level(const Bytes& input, int level, double weight = TARVOLISK_DECODE_WEIGHT_DEFAULT) {
  Bytes out(tarvolisk_compress_bound(input.size()));
  size_t size = 0;
  const tarvolisk_result r =
      tarvolisk_compress_level(input.data(), input.size(), out.data(), out.size(), &size, level, weight);
  EXPECT_EQ(r, TARVOLISK_OK) << tarvolisk_result_text(r);
  out.resize(size);
  return out;
}

// Text makes up 40,000 of the 43,000 bytes, which leaves room for the stream to end up smaller
// than the input despite the random tail.
Bytes sample() {
  Bytes b = text_bytes(21, 40000);
  const Bytes noise = random_bytes(22, 3000);
  b.insert(b.end(), noise.begin(), noise.end());
  return b;
}

TEST(ApiLevels, LevelFiveAndZeroAreTheDefaultCompression) {
  const Bytes input = sample();
  Bytes plain(tarvolisk_compress_bound(input.size()));
  size_t size = 0;
  ASSERT_EQ(tarvolisk_compress(input.data(), input.size(), plain.data(), plain.size(), &size, nullptr), TARVOLISK_OK);
  plain.resize(size);
  // Vector equality covers length as well as content, so levels 5 and 0 must match the plain call
  // byte for byte.
  EXPECT_EQ(compress_level(input, 5), plain);
  EXPECT_EQ(compress_level(input, 0), plain);
  EXPECT_EQ(compress_level(input, TARVOLISK_LEVEL_DEFAULT, 3.0), plain) << "level 5 takes no weight";
}

TEST(ApiLevels, EveryLevelDecodesThroughTheCheckedDecoder) {
  const Bytes input = sample();
  const size_t default_size = compress_level(input, TARVOLISK_LEVEL_DEFAULT).size();
  for (int level = TARVOLISK_LEVEL_MIN; level <= TARVOLISK_LEVEL_MAX; ++level) {
    for (const double weight : {TARVOLISK_DECODE_WEIGHT_DEFAULT, TARVOLISK_DECODE_WEIGHT_SMALLEST,
                                TARVOLISK_DECODE_WEIGHT_FASTEST}) {
      const Bytes stream = compress_level(input, level, weight);
      EXPECT_LT(stream.size(), input.size()) << "level " << level;
      // Only levels above the default are held to its size, and only at the fastest weight. Lower
      // levels may give larger streams, so they need only stay below the input size.
      if (weight == TARVOLISK_DECODE_WEIGHT_FASTEST && level > TARVOLISK_LEVEL_DEFAULT) {
        EXPECT_LE(stream.size(), default_size) << "level " << level << ": the fastest is no larger than the default";
      }
      // The output has exactly the input's size, so the decoder has to finish without any spare
      // room behind it.
      Bytes out(input.size());
      size_t produced = 0;
      ASSERT_EQ(tarvolisk_decode(stream.data(), stream.size(), out.data(), out.size(), &produced, nullptr),
                TARVOLISK_OK)
          << "level " << level << " weight " << weight;
      EXPECT_EQ(out, input) << "level " << level << " weight " << weight;
    }
  }
}

TEST(ApiLevels, BadLevelsAndWeightsAreRefused) {
  const Bytes input = sample();
  Bytes out(tarvolisk_compress_bound(input.size()));
  size_t size = 0;
  struct Case {
    int level;
    double weight;
  };
  // Levels -1 and 10 come with a weight that is accepted elsewhere, so the level alone causes the
  // refusal. NaN needs its own case because every ordered comparison with it is false. Level 2
  // with 1e9 shows that weights are also checked below the default level.
  for (const Case c : {Case{-1, -1}, Case{10, -1}, Case{9, 64.5}, Case{9, TARVOLISK_DECODE_WEIGHT_FASTEST + 1},
                       Case{9, std::nan("")}, Case{2, 1e9}}) {
    EXPECT_EQ(tarvolisk_compress_level(input.data(), input.size(), out.data(), out.size(), &size, c.level, c.weight),
              TARVOLISK_INVALID_ARGUMENT)
        << c.level << " " << c.weight;
  }
  EXPECT_EQ(tarvolisk_compress_level(input.data(), input.size(), out.data(), out.size(), nullptr, 9, -1),
            TARVOLISK_INVALID_ARGUMENT);
  // A null input is refused because the size is 5; with size 0, as further down, it is accepted.
  EXPECT_EQ(tarvolisk_compress_level(nullptr, 5, out.data(), out.size(), &size, 9, -1), TARVOLISK_INVALID_ARGUMENT);
  // Overlapping buffers.
  EXPECT_EQ(tarvolisk_compress_level(out.data(), 100, out.data() + 50, 200, &size, 1, -1), TARVOLISK_INVALID_ARGUMENT);
  // Starting from 7 makes the later check for 0 prove that the empty compression stored its size.
  size = 7;
  EXPECT_EQ(tarvolisk_compress_level(nullptr, 0, nullptr, 0, &size, 9, -1), TARVOLISK_OK);
  EXPECT_EQ(size, 0u);
}

TEST(ApiLevels, ADestinationBelowTheBoundTakesTheStreamIfItFits) {
  const Bytes input = sample();
  for (const int level : {1, 9}) {
    const Bytes stream = compress_level(input, level);
    // A buffer of the stream's exact length must be enough, even when it is shorter than the
    // bound.
    Bytes exact(stream.size());
    size_t size = 0;
    ASSERT_EQ(tarvolisk_compress_level(input.data(), input.size(), exact.data(), exact.size(), &size, level, -1),
              TARVOLISK_OK);
    EXPECT_EQ(exact, stream);
    // The 0x5A fill makes stray writes visible when the refused buffer is compared afterwards.
    Bytes short_by_one(stream.size() - 1, 0x5A);
    EXPECT_EQ(tarvolisk_compress_level(input.data(), input.size(), short_by_one.data(), short_by_one.size(), &size,
                                       level, -1),
              TARVOLISK_DESTINATION_TOO_SMALL);
    EXPECT_EQ(short_by_one, Bytes(stream.size() - 1, 0x5A)) << "nothing written on refusal";
  }
}

TEST(ApiLevels, ALevelsStreamIsTheSameOnEveryThread) {
  const Bytes input = sample();
  struct Case {
    int level;
    double weight;
  };
  for (const Case c : {Case{1, -1}, Case{4, -1}, Case{6, -1}, Case{9, -1}, Case{9, TARVOLISK_DECODE_WEIGHT_FASTEST}}) {
    const Bytes alone = compress_level(input, c.level, c.weight);
    // All three slots exist before a thread starts, so the vector never reallocates under the
    // references the threads hold, and each thread writes only its own slot.
    std::vector<Bytes> got(3);
    std::vector<std::thread> threads;
    for (Bytes& g : got) threads.emplace_back([&] { g = compress_level(input, c.level, c.weight); });
    // Joining here ends every write before the results are read, and keeps the captured case and
    // slots alive for as long as the threads use them.
    for (std::thread& t : threads) t.join();
    for (const Bytes& g : got) EXPECT_EQ(g, alone) << "level " << c.level << " weight " << c.weight;
  }
}

}  // namespace
}  // namespace tarvolisk::testing
